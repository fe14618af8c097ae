// XmlStream over expat with namespace processing ("uri\x01local" names).
// Document type and entity declarations stop the parser from their handlers
// before anything declared in them can be used; parameter entities are never
// parsed and no external entity handler exists, so nothing is loaded.
#include "xllhost/io/xml_stream.h"

#include <expat.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace xllhost {

namespace {

constexpr char kNamespaceSeparator = '\x01';

// Open elements deeper than this are split again at their end.
constexpr size_t kRememberedDepth = 64;
// No namespace: the uri length of a plain name.
constexpr uint32_t kNoUri = UINT32_MAX;

// One pass over the namespace, which is the long part of most names.
XmlName SplitName(const char *raw) {
  const char *sep = std::strchr(raw, kNamespaceSeparator);
  if (!sep) return {{}, std::string_view(raw)};
  return {std::string_view(raw, size_t(sep - raw)), std::string_view(sep + 1)};
}

// Where a name splits, kept from an element's start for its end: expat hands
// the end the same expanded name, so it is not searched twice.
struct NameSplit {
  uint32_t uri, local;  // lengths; uri is kNoUri for a plain name
};

NameSplit SplitOf(XmlName n, const char *raw) {
  uint32_t uri = n.local.data() == raw ? kNoUri : uint32_t(n.uri.size());
  return {uri, uint32_t(n.local.size())};
}

XmlName NameAt(const char *raw, NameSplit split) {
  if (split.uri == kNoUri) return {{}, std::string_view(raw, split.local)};
  return {std::string_view(raw, split.uri), std::string_view(raw + split.uri + 1, split.local)};
}

// Whether the NUL-terminated `s` starts with `prefix` (which holds no NUL);
// `s` is read no further than its terminator, where it differs from `prefix`.
// Compared in line: attribute names are short, a library call costs more.
bool StartsWith(const char *s, std::string_view prefix) {
  for (size_t i = 0; i < prefix.size(); ++i)
    if (s[i] != prefix[i]) return false;
  return true;
}

}  // namespace

void XmlAttributes::get(std::initializer_list<std::string_view> locals, const char **values) const {
  size_t n = locals.size();
  std::fill(values, values + n, nullptr);
  for (const char **a = raw_; a && a[0]; a += 2) {
    size_t k = 0;
    for (std::string_view local : locals) {
      if (!values[k] && StartsWith(a[0], local) && a[0][local.size()] == '\0') {
        values[k] = a[1];
        break;
      }
      ++k;
    }
  }
}

const char *XmlAttributes::get(std::string_view local, std::string_view uri) const {
  // Compared in place: attributes are looked up per cell, so no name is
  // measured or split first.
  for (const char **a = raw_; a && a[0]; a += 2) {
    const char *name = a[0];
    if (!uri.empty()) {
      if (!StartsWith(name, uri) || name[uri.size()] != kNamespaceSeparator) continue;
      name += uri.size() + 1;
    }
    if (StartsWith(name, local) && name[local.size()] == '\0') return a[1];
  }
  return nullptr;
}

struct XmlStream::Impl {
  XML_Parser parser = nullptr;
  XmlHandler *handler = nullptr;
  XmlStream *owner = nullptr;
  // The splits of the open elements, outermost first, up to kRememberedDepth.
  NameSplit open[kRememberedDepth];
  size_t depth = 0;
  ~Impl() {
    if (parser) XML_ParserFree(parser);
  }
};

// expat's C callbacks, forwarding to the handler.
struct XmlStreamCallbacks {
  static XmlStream::Impl &Of(void *data) { return *static_cast<XmlStream::Impl *>(data); }
  static void Start(void *data, const XML_Char *name, const XML_Char **attributes) {
    XmlStream::Impl &impl = Of(data);
    XmlName n = SplitName(name);
    if (impl.depth < kRememberedDepth) impl.open[impl.depth] = SplitOf(n, name);
    impl.depth++;
    impl.handler->startElement(n, XmlAttributes(attributes));
  }
  static void End(void *data, const XML_Char *name) {
    XmlStream::Impl &impl = Of(data);
    assert(impl.depth > 0);
    impl.depth--;
    impl.handler->endElement(impl.depth < kRememberedDepth ? NameAt(name, impl.open[impl.depth])
                                                           : SplitName(name));
  }
  static void Text(void *data, const XML_Char *s, int length) {
    Of(data).handler->text(std::string_view(s, size_t(length)));
  }
  static void Doctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *, int) {
    Of(data).owner->stop("a document type declaration (DOCTYPE) is refused");
  }
  static void Entity(void *data, const XML_Char *, int, const XML_Char *, int, const XML_Char *,
                     const XML_Char *, const XML_Char *, const XML_Char *) {
    Of(data).owner->stop("an entity declaration (ENTITY) is refused");
  }
};

XmlStream::XmlStream(XmlHandler &handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = &handler;
  impl_->owner = this;
  impl_->parser = XML_ParserCreateNS(nullptr, kNamespaceSeparator);
  if (!impl_->parser) throw std::bad_alloc();
  XML_Parser p = impl_->parser;
  XML_SetUserData(p, impl_.get());
  XML_SetElementHandler(p, XmlStreamCallbacks::Start, XmlStreamCallbacks::End);
  XML_SetCharacterDataHandler(p, XmlStreamCallbacks::Text);
  XML_SetStartDoctypeDeclHandler(p, XmlStreamCallbacks::Doctype);
  XML_SetEntityDeclHandler(p, XmlStreamCallbacks::Entity);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlStream::~XmlStream() = default;

bool XmlStream::feed(std::string_view chunk, bool last) {
  if (failed_) return false;
  XML_Parser p = impl_->parser;
  // expat takes int lengths: feed very large chunks in parts.
  while (!failed_) {
    size_t n = chunk.size() > size_t(INT_MAX) ? size_t(INT_MAX) : chunk.size();
    bool final = last && n == chunk.size();
    if (XML_Parse(p, chunk.data(), int(n), final) != XML_STATUS_OK && !failed_)
      fail(XML_ErrorString(XML_GetErrorCode(p)));
    chunk.remove_prefix(n);
    if (chunk.empty()) break;
  }
  return !failed_;
}

void XmlStream::stop(const std::string &why) {
  if (failed_) return;
  fail(why);
  XML_StopParser(impl_->parser, XML_FALSE);
}

void XmlStream::fail(std::string why) {
  failed_ = true;
  error_ = std::move(why);
  errorLine_ = line();
  errorColumn_ = column();
  errorByteIndex_ = byteIndex();
}

int64_t XmlStream::line() const { return int64_t(XML_GetCurrentLineNumber(impl_->parser)); }
int64_t XmlStream::column() const { return int64_t(XML_GetCurrentColumnNumber(impl_->parser)) + 1; }
int64_t XmlStream::byteIndex() const { return int64_t(XML_GetCurrentByteIndex(impl_->parser)); }

}  // namespace xllhost
