// A streaming XML parser over expat: the document arrives in chunks, each
// element start, end and run of text goes to a handler, and faults carry
// their line and column. Document type and entity declarations are refused,
// so no entity beyond XML's five predefined ones is ever expanded and no
// external entity is ever loaded.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace xllhost {

// An element's name split at its namespace: `uri` is empty for no namespace.
struct XmlName {
  std::string_view uri, local;
};

// The attributes of an element as expat hands them over (name, value pairs,
// null-terminated); names are "uri\x01local" or plain "local".
class XmlAttributes {
 public:
  explicit XmlAttributes(const char **raw) : raw_(raw) {}
  // The value of the attribute whose local name is `local` and whose
  // namespace is `uri` (empty: no namespace); null when absent.
  const char *get(std::string_view local, std::string_view uri = {}) const;
  // Several attributes without a namespace in one pass: values[k] is the
  // value of locals[k], null when absent. `values` holds locals.size() slots.
  void get(std::initializer_list<std::string_view> locals, const char **values) const;
  // The pairs as expat hands them over, for keeping them past the event.
  const char **raw() const { return raw_; }

 private:
  const char **raw_;
};

// Where the event being handled lies in its document, for reports.
class XmlPlace {
 public:
  virtual ~XmlPlace() = default;
  // 1-based line and column; a column counts characters, not bytes.
  virtual int64_t line() const = 0;
  virtual int64_t column() const = 0;
};

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void startElement(XmlName name, const XmlAttributes &attributes) = 0;
  virtual void endElement(XmlName name) = 0;
  // Character data, possibly split over several calls.
  virtual void text(std::string_view chunk) = 0;
};

class XmlStream : public XmlPlace {
 public:
  // `handler` must outlive the stream.
  explicit XmlStream(XmlHandler &handler);
  ~XmlStream();
  XmlStream(const XmlStream &) = delete;
  XmlStream &operator=(const XmlStream &) = delete;

  // Parses the next chunk; `last` ends the document. False once the
  // document is malformed, refused, or stopped by the handler; error()
  // then says why and where.
  bool feed(std::string_view chunk, bool last);
  // Called by the handler: stops parsing with `why` at the current place.
  void stop(const std::string &why);

  // The place being parsed (1-based): inside a handler, the current event.
  int64_t line() const override;
  int64_t column() const override;
  // Inside a handler: the byte offset of the current event in the document.
  int64_t byteIndex() const;
  // Once feed() has returned false: why, and the place where it stopped.
  const std::string &error() const { return error_; }
  int64_t errorLine() const { return errorLine_; }
  int64_t errorColumn() const { return errorColumn_; }
  // Once feed() has returned false: the byte offset where it stopped.
  int64_t errorByteIndex() const { return errorByteIndex_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
  int64_t errorLine_ = 0, errorColumn_ = 0, errorByteIndex_ = 0;
  bool failed_ = false;
  void fail(std::string why);
  friend struct XmlStreamCallbacks;
};

}  // namespace xllhost
