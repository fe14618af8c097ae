// A long XML document parsed on several threads: cut before each start tag
// of one repeated element (a sheet's <row>), each piece parsed by its own
// expat parser behind the document's head, and the events handed to the
// handler in document order, with the places a single XmlStream would give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "xllhost/io/xml_stream.h"

namespace xllhost {

// Below this many bytes a document is parsed as one stream.
constexpr size_t kDefaultPieceBytes = size_t(256) << 10;

class ParallelXmlStream : public XmlPlace {
 public:
  // Cuts before each "<`element`" start tag once the document is past
  // `pieceBytes`; `threads` >= 2 parse (one of them the caller's, which
  // hands the events over). `handler` must outlive the stream; it sees the
  // same events, places and faults as with one XmlStream, and only on the
  // thread calling feed().
  ParallelXmlStream(XmlHandler &handler, std::string_view element, unsigned threads,
                    size_t pieceBytes = kDefaultPieceBytes);
  ~ParallelXmlStream() override;
  ParallelXmlStream(const ParallelXmlStream &) = delete;
  ParallelXmlStream &operator=(const ParallelXmlStream &) = delete;

  // As XmlStream::feed: the next chunk, `last` ends the document; false
  // once the document is malformed or refused. Events may arrive later
  // than their chunk, all of them by the call with `last`.
  bool feed(std::string_view chunk, bool last);
  // The input ends without ending the document (its source broke): the
  // events of everything fed are handed over, as one stream would have.
  void endInput();

  int64_t line() const override;
  int64_t column() const override;
  const std::string &error() const;
  int64_t errorLine() const;
  int64_t errorColumn() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace xllhost
