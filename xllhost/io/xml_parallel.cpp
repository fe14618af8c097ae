// ParallelXmlStream: the head (the document up to the first cut) is parsed
// on the caller's thread into the handler. Each later piece is parsed on a
// worker as head + piece + the end tags of the elements the head leaves
// open, its events recorded and replayed in order on the caller's thread.
// A piece whose reading may depend on what came before it (a comment, CDATA
// or processing instruction a cut may split, an element of the head closed,
// a fault past its end) sends the rest of the document through one stream
// that continues from that piece, so that events and faults stay those of
// a single stream.
#include "xllhost/io/xml_parallel.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace xllhost {

namespace {

// Past this many bytes without a place to cut, the rest is one stream.
constexpr size_t kMaxPieceBytes = size_t(16) << 20;
// A head past this many bytes without a place to cut: one stream.
constexpr size_t kMaxHeadBytes = size_t(1) << 20;
// Pieces parsed ahead of the replay, per worker and in all: each holds its
// bytes and its events until the replay on the caller's thread, which sets
// the reading's pace, takes it; more ahead only hold memory.
constexpr size_t kPiecesAheadPerWorker = 2;
constexpr size_t kMostPiecesAhead = 12;
// Workers at most, whatever the threads asked for: the replay on the
// caller's thread keeps no more busy.
constexpr size_t kMaxWorkers = 32;
// Namespaces one piece's log tells apart.
constexpr size_t kMaxLoggedUris = 255;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// Room kept in the buffer beyond a piece for the chunk that completes it.
constexpr size_t kChunkRoom = size_t(64) << 10;

// A place counted as expat counts it: a line ends at LF, CR or CRLF; each
// UTF-8 character is one column (0-based here).
struct TextPlace {
  int64_t line = 1, column = 0;
  bool afterCR = false;
};

// `p` moved over `bytes`.
void Advance(TextPlace &p, std::string_view bytes) {
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b == '\n') {
      if (!p.afterCR) ++p.line;
      p.column = 0;
      p.afterCR = false;
    } else if (b == '\r') {
      ++p.line;
      p.column = 0;
      p.afterCR = true;
    } else {
      p.afterCR = false;
      if ((b & 0xC0) != 0x80) ++p.column;  // not a UTF-8 continuation byte
    }
  }
}

// `base` moved by `delta`, a place counted from the start of a span that
// begins with '<' (so no CRLF straddles the join).
TextPlace Joined(TextPlace base, const TextPlace &delta) {
  if (delta.line == 1) {
    base.column += delta.column;
  } else {
    base.line += delta.line - 1;
    base.column = delta.column;
  }
  base.afterCR = delta.afterCR;
  return base;
}

bool IsTagEnd(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/';
}

// Whether a start tag of `element` begins at `at` of `s` (its name whole).
bool CutAt(std::string_view s, size_t at, std::string_view element) {
  size_t end = at + 1 + element.size();
  return end < s.size() && s[at] == '<' && s.compare(at + 1, element.size(), element) == 0 &&
         IsTagEnd(s[end]);
}

// The first place at or after `from` (and after the start) where a start
// tag of `element` begins, or npos.
size_t NextCut(std::string_view s, size_t from, std::string_view element) {
  for (size_t at = s.find('<', from > 0 ? from : 1); at != std::string_view::npos;
       at = s.find('<', at + 1))
    if (CutAt(s, at, element)) return at;
  return std::string_view::npos;
}

// Whether `s` holds markup that may hide a "<" from a cut: a comment,
// CDATA, a document type or a processing instruction.
bool HasHidingMarkup(std::string_view s) {
  return s.find("<!") != std::string_view::npos || s.find("<?") != std::string_view::npos;
}

// Whether `head` can stand before every piece: UTF-8 without a byte order
// mark, no markup that may hide a cut except the XML declaration, and only
// white space after its last tag.
bool UsableHead(std::string_view head) {
  if (head.substr(0, kUtf8Bom.size()) == kUtf8Bom || head.empty() || head[0] != '<') return false;
  std::string_view rest = head;
  if (rest.substr(0, 5) == "<?xml") {
    size_t close = rest.find("?>");
    if (close == std::string_view::npos) return false;
    std::string_view declaration = rest.substr(0, close);
    size_t enc = declaration.find("encoding");
    if (enc != std::string_view::npos) {
      size_t quote = declaration.find_first_of("\"'", enc);
      if (quote == std::string_view::npos) return false;
      std::string_view name = declaration.substr(quote + 1, 5);
      if (name.size() < 5 || (name[0] | 0x20) != 'u' || (name[1] | 0x20) != 't' ||
          (name[2] | 0x20) != 'f' || name[3] != '-' || name[4] != '8' ||
          declaration.size() <= quote + 6 || declaration[quote + 6] != declaration[quote])
        return false;
    }
    rest.remove_prefix(close + 2);
  }
  if (HasHidingMarkup(rest)) return false;
  size_t lastTag = head.rfind('>');
  return lastTag != std::string_view::npos &&
         head.find_first_not_of(" \t\r\n", lastTag + 1) == std::string_view::npos;
}

// The events of one piece, kept compactly for replay: per event a kind
// byte and the offset in the piece, then for a start the namespace's index,
// the local name, each attribute's name and value, and a zero; for an end
// the namespace and name; for text the bytes. Each string follows its
// length and is NUL-terminated, as XmlAttributes wants it; a zero length
// where a name would be ends the attributes.
class EventLog {
 public:
  // False when the piece uses more namespaces than a log tells apart.
  bool start(uint32_t offset, XmlName name, const char **attributes) {
    if (!head('S', offset, name)) return false;
    for (const char **a = attributes; a && a[0]; a += 2) {
      put(a[0]);
      put(a[1]);
    }
    append(0);
    return true;
  }
  bool end(uint32_t offset, XmlName name) { return head('E', offset, name); }
  void text(uint32_t offset, std::string_view chunk) {
    bytes_ += 'T';
    append(offset);
    put(chunk);
  }

  // Hands the events to `handler` in order, `offset` set to each one's
  // offset before it is handed over.
  void replay(XmlHandler &handler, uint32_t &offset) const {
    std::vector<const char *> attributes;
    const char *p = bytes_.data(), *end = p + bytes_.size();
    while (p < end) {
      char kind = *p++;
      offset = take(p);
      if (kind == 'T') {
        handler.text(read(p));
        continue;
      }
      auto uri = static_cast<unsigned char>(*p++);
      XmlName name{uri ? std::string_view(uris_[uri - 1u]) : std::string_view(), read(p)};
      if (kind == 'E') {
        handler.endElement(name);
        continue;
      }
      attributes.clear();
      while (!endOfAttributes(p)) {
        attributes.push_back(read(p).data());
        attributes.push_back(read(p).data());
      }
      attributes.push_back(nullptr);
      handler.startElement(name, XmlAttributes(attributes.data()));
    }
  }

 private:
  std::string bytes_;
  std::vector<std::string> uris_;

  void append(uint32_t n) { bytes_.append(reinterpret_cast<const char *>(&n), sizeof n); }
  void put(std::string_view s) {
    append(uint32_t(s.size()));
    bytes_.append(s);
    bytes_ += '\0';
  }
  static uint32_t take(const char *&p) {
    uint32_t n;
    std::memcpy(&n, p, sizeof n);
    p += sizeof n;
    return n;
  }
  // The string at `p`, which moves past it and its NUL.
  static std::string_view read(const char *&p) {
    uint32_t n = take(p);
    std::string_view s(p, n);
    p += n + 1;
    return s;
  }
  // Whether the attributes end at `p` (a zero where a name's length would
  // be: no name is empty); `p` then moves past the zero.
  static bool endOfAttributes(const char *&p) {
    if (uint32_t n; std::memcpy(&n, p, sizeof n), n != 0) return false;
    p += sizeof(uint32_t);
    return true;
  }
  bool head(char kind, uint32_t offset, XmlName name) {
    size_t uri = 0;
    if (!name.uri.empty()) {
      // Most events name the namespace of the one before: searched from the back.
      for (size_t i = uris_.size(); i > 0 && !uri; --i)
        if (uris_[i - 1] == name.uri) uri = i;
      if (!uri) {
        if (uris_.size() == kMaxLoggedUris) return false;
        uris_.emplace_back(name.uri);
        uri = uris_.size();
      }
    }
    bytes_ += kind;
    append(offset);
    bytes_ += char(uri);
    put(name.local);
    return true;
  }
};

// How a piece was read.
enum class Outcome {
  Clean,   // its events are those of one stream
  Failed,  // the same, up to a fault of one stream at errorOffset
  Unsure   // one stream must read it, continuing from what came before
};

struct Piece {
  std::string bytes;
  bool last = false;
  bool done = false;  // under the stream's lock
  // Set by the worker.
  Outcome outcome = Outcome::Unsure;
  EventLog log;
  std::string error;
  uint32_t errorOffset = 0;
  TextPlace extent;  // the piece's bytes counted from {1, 0}
};

// Records the events of a piece parsed behind the head; events of the head
// and of the end tags after the piece are left out.
class PieceRecorder : public XmlHandler {
 public:
  PieceRecorder(size_t headSize, const Piece &piece, EventLog &log)
      : headSize_(int64_t(headSize)), pieceSize_(int64_t(piece.bytes.size())), log_(log) {}
  const XmlStream *xml = nullptr;  // the stream parsing the piece
  bool leftHead = false;           // an element opened in the head was closed
  bool overflowed = false;

  void startElement(XmlName name, const XmlAttributes &a) override {
    uint32_t at;
    if (!inPiece(at)) return;
    ++depth_;
    overflowed |= !log_.start(at, name, a.raw());
  }
  void endElement(XmlName name) override {
    uint32_t at;
    if (!inPiece(at)) return;
    leftHead |= --depth_ < 0;
    overflowed |= !log_.end(at, name);
  }
  void text(std::string_view chunk) override {
    uint32_t at;
    if (inPiece(at)) log_.text(at, chunk);
  }

 private:
  int64_t headSize_, pieceSize_;
  EventLog &log_;
  int64_t depth_ = 0;

  bool inPiece(uint32_t &at) const {
    int64_t offset = xml->byteIndex() - headSize_;
    if (offset < 0 || offset >= pieceSize_) return false;
    at = uint32_t(offset);
    return true;
  }
};

// Forwards the events of a stream that restates the head before continuing
// the document: those of the head are left out.
class ContinuingHandler : public XmlHandler {
 public:
  ContinuingHandler(XmlHandler &handler, size_t headSize)
      : handler_(handler), headSize_(int64_t(headSize)) {}
  const XmlStream *xml = nullptr;

  void startElement(XmlName name, const XmlAttributes &a) override {
    if (past()) handler_.startElement(name, a);
  }
  void endElement(XmlName name) override {
    if (past()) handler_.endElement(name);
  }
  void text(std::string_view chunk) override {
    if (past()) handler_.text(chunk);
  }

 private:
  XmlHandler &handler_;
  int64_t headSize_;
  bool past() const { return xml->byteIndex() >= headSize_; }
};

// Forwards the events of the head, keeping where each open element starts.
class HeadHandler : public XmlHandler {
 public:
  explicit HeadHandler(XmlHandler &handler) : handler_(handler) {}
  const XmlStream *xml = nullptr;
  std::vector<int64_t> open;  // offsets of the open elements' start tags

  void startElement(XmlName name, const XmlAttributes &a) override {
    open.push_back(xml->byteIndex());
    handler_.startElement(name, a);
  }
  void endElement(XmlName name) override {
    if (!open.empty()) open.pop_back();
    handler_.endElement(name);
  }
  void text(std::string_view chunk) override { handler_.text(chunk); }

 private:
  XmlHandler &handler_;
};

// The end tags of the elements open after `head`, innermost first.
std::string EndTags(std::string_view head, const std::vector<int64_t> &open) {
  std::string tags;
  for (size_t i = open.size(); i > 0; --i) {
    size_t at = size_t(open[i - 1]) + 1, end = at;
    while (end < head.size() && !IsTagEnd(head[end])) ++end;
    tags += "</";
    tags.append(head.substr(at, end - at));
    tags += '>';
  }
  return tags;
}

// Takes events and keeps none.
class DiscardingHandler : public XmlHandler {
 public:
  void startElement(XmlName, const XmlAttributes &) override {}
  void endElement(XmlName) override {}
  void text(std::string_view) override {}
};

// Whether `head` can stand before every piece: parsed alone, with the
// elements it leaves open closed, it is a whole document. A cut that falls
// inside a tag (only malformed XML has a '<' there) fails this, and the
// document then goes to one stream, which finds the fault where it is.
bool HeadStandsAlone(std::string_view head) {
  DiscardingHandler discard;
  HeadHandler opened(discard);
  XmlStream first(opened);
  opened.xml = &first;
  if (!first.feed(head, false)) return false;
  std::string whole(head);
  whole += EndTags(head, opened.open);
  XmlStream closed(discard);
  return closed.feed(whole, true);
}

}  // namespace

struct ParallelXmlStream::Impl {
  enum class Mode { Head, Serial, Pieces, Continued, Done };  // Done: the last byte parsed
  // Whose place line() and column() tell.
  enum class Source { Stream, Replay, Continued };

  XmlHandler &handler;
  std::string element;
  unsigned threads;
  size_t pieceBytes;

  Mode mode = Mode::Head;
  Source source = Source::Stream;
  std::string buffer;   // bytes not yet given to a parser
  size_t searched = 0;  // Pieces: the buffer holds no cut before this
  std::string head, tail;
  TextPlace headEnd;                  // the place after the head
  TextPlace base;                     // the place at the start of the next piece replayed
  std::unique_ptr<XmlStream> stream;  // Serial and Continued: the one stream
  std::unique_ptr<HeadHandler> headHandler;
  std::unique_ptr<ContinuingHandler> continuing;
  TextPlace continuedBase;  // Continued: the place where the stream's piece starts

  // Replay: the piece and the event being replayed, and a place counted
  // from the piece's start up to an offset.
  const Piece *replayed = nullptr;
  uint32_t replayOffset = 0;
  uint32_t cursorOffset = 0;
  TextPlace cursor;

  bool failed = false;
  std::string error;
  int64_t errorLine = 0, errorColumn = 0;

  std::mutex lock;
  std::condition_variable queued, finished;
  std::deque<Piece *> queue;                 // under lock
  bool closing = false;                      // under lock
  std::deque<std::unique_ptr<Piece>> ahead;  // dispatched, in document order
  std::vector<std::thread> workers;

  Impl(XmlHandler &h, std::string_view e, unsigned t, size_t bytes)
      : handler(h), element(e), threads(t), pieceBytes(bytes) {}
  ~Impl() { stopWorkers(); }

  // ---------------------------------------------------------------- places

  // The place of byte `offset` of `piece`, whose start is at `base`;
  // counted on from the last place asked for when it lies before.
  TextPlace placeAt(const Piece &piece, uint32_t offset) {
    if (offset < cursorOffset) {
      cursorOffset = 0;
      cursor = base;
    }
    Advance(cursor, std::string_view(piece.bytes).substr(cursorOffset, offset - cursorOffset));
    cursorOffset = offset;
    return cursor;
  }
  // A place of the continuing stream (line, 1-based column) in the document.
  void continuedPlace(int64_t &line, int64_t &column) const {
    if (line == headEnd.line) {
      column = continuedBase.column + (column - 1 - headEnd.column) + 1;
      line = continuedBase.line;
    } else {
      line = continuedBase.line + (line - headEnd.line);
    }
  }
  // The place of the event being handed over (1-based line and column).
  void place(int64_t &line, int64_t &column) {
    switch (source) {
      case Source::Stream:
        line = stream->line();
        column = stream->column();
        return;
      case Source::Continued:
        line = stream->line();
        column = stream->column();
        continuedPlace(line, column);
        return;
      case Source::Replay: {
        TextPlace p = placeAt(*replayed, replayOffset);
        line = p.line;
        column = p.column + 1;
        return;
      }
    }
  }

  // ---------------------------------------------------------------- one stream

  // Ends the document with the fault `why` at (line, column): nothing more
  // is parsed or handed over.
  void fail(std::string why, int64_t line, int64_t column) {
    failed = true;
    error = std::move(why);
    errorLine = line;
    errorColumn = column;
    mode = Mode::Done;
    stopWorkers();
  }
  // Feeds the one stream; its fault, placed in the document, fails all.
  void feedStream(std::string_view chunk, bool last) {
    if (stream->feed(chunk, last)) return;
    int64_t line = stream->errorLine(), column = stream->errorColumn();
    if (source == Source::Continued) continuedPlace(line, column);
    fail(stream->error(), line, column);
  }
  // The buffered bytes and all that follows go to one stream.
  void startSerial() {
    stream = std::make_unique<XmlStream>(handler);
    mode = Mode::Serial;
    source = Source::Stream;
    std::string bytes = std::move(buffer);
    buffer = std::string();
    feedStream(bytes, false);
  }

  // ---------------------------------------------------------------- the head

  // With the head buffered: parses it and starts the workers, or gives the
  // document to one stream when it cannot be cut.
  void beginPieces(bool last) {
    if (last) return startSerial();
    size_t cut = NextCut(buffer, 1, element);
    if (cut == std::string::npos) {
      if (buffer.size() > kMaxHeadBytes) startSerial();
      return;
    }
    std::string_view cutHead = std::string_view(buffer).substr(0, cut);
    if (!UsableHead(cutHead) || !HeadStandsAlone(cutHead)) return startSerial();
    head = buffer.substr(0, cut);
    buffer.erase(0, cut);
    headHandler = std::make_unique<HeadHandler>(handler);
    stream = std::make_unique<XmlStream>(*headHandler);
    headHandler->xml = stream.get();
    source = Source::Stream;
    if (!stream->feed(head, false)) {
      fail(stream->error(), stream->errorLine(), stream->errorColumn());
      return;
    }
    tail = EndTags(head, headHandler->open);
    Advance(headEnd, head);
    headEnd.afterCR = false;
    base = headEnd;
    mode = Mode::Pieces;
    size_t workerCount = std::min(size_t(threads - 1), kMaxWorkers);
    for (size_t i = 0; i < workerCount; ++i) workers.emplace_back([this] { work(); });
  }

  // ---------------------------------------------------------------- pieces

  // How many pieces may wait to be replayed.
  size_t maxAhead() const {
    return std::min(kPiecesAheadPerWorker * workers.size(), kMostPiecesAhead);
  }

  // Cuts what is buffered into pieces of at least pieceBytes and hands them
  // out; with `last`, the rest is the last piece and every piece is replayed.
  void cutPieces(bool last) {
    while (mode == Mode::Pieces && buffer.size() > pieceBytes) {
      size_t cut = NextCut(buffer, std::max(pieceBytes, searched), element);
      if (cut == std::string::npos) {
        // A tag cut by the buffer's end is looked at again with more bytes.
        searched = buffer.size() > element.size() + 2 ? buffer.size() - element.size() - 2 : 0;
        if (buffer.size() <= kMaxPieceBytes) break;
        replayAll();
        if (mode == Mode::Pieces) continueFrom(nullptr);
        return;
      }
      // The piece takes the buffer; the bytes past the cut, fewer, are copied.
      auto piece = std::make_unique<Piece>();
      piece->bytes = std::move(buffer);
      buffer = piece->bytes.substr(cut);
      buffer.reserve(pieceBytes + kChunkRoom);
      piece->bytes.resize(cut);
      searched = 0;
      dispatch(std::move(piece));
    }
    if (!last || mode != Mode::Pieces) return;
    auto piece = std::make_unique<Piece>();
    piece->bytes = std::move(buffer);
    buffer = std::string();
    piece->last = true;
    dispatch(std::move(piece));
    replayAll();
    if (mode == Mode::Pieces) mode = Mode::Done;
  }

  // Queues `piece` for a worker, replays the pieces done, and waits for
  // the first when too many are ahead. Kept in `ahead` before it is
  // queued: a worker never holds a piece that is gone.
  void dispatch(std::unique_ptr<Piece> piece) {
    Piece *queuedPiece = piece.get();
    ahead.push_back(std::move(piece));
    {
      std::lock_guard<std::mutex> hold(lock);
      queue.push_back(queuedPiece);
    }
    queued.notify_one();
    replayDone();
    while (mode == Mode::Pieces && ahead.size() >= maxAhead()) replayFront();
  }

  // Whether the first piece ahead is parsed.
  bool frontDone() {
    std::lock_guard<std::mutex> hold(lock);
    return ahead.front()->done;
  }
  // Replays, in order, the pieces ahead that are parsed.
  void replayDone() {
    while (mode == Mode::Pieces && !ahead.empty() && frontDone()) replayFront();
  }
  // Replays every piece ahead, waiting for each.
  void replayAll() {
    while (mode == Mode::Pieces && !ahead.empty()) replayFront();
  }

  // Waits for the first piece ahead and hands its events over.
  void replayFront() {
    Piece &piece = *ahead.front();
    {
      std::unique_lock<std::mutex> hold(lock);
      finished.wait(hold, [&piece] { return piece.done; });
    }
    if (piece.outcome == Outcome::Unsure) return continueFrom(&piece);
    replayed = &piece;
    cursorOffset = 0;
    cursor = base;
    source = Source::Replay;
    piece.log.replay(handler, replayOffset);
    if (piece.outcome == Outcome::Failed) {
      TextPlace at = placeAt(piece, piece.errorOffset);
      fail(piece.error, at.line, at.column + 1);
    } else {
      base = Joined(base, piece.extent);
    }
    replayed = nullptr;
    source = Source::Stream;
    ahead.pop_front();
  }

  // One stream reads on from `from` (the first piece ahead), or from the
  // bytes buffered when null: it restates the head, then gets the pieces
  // ahead and the buffer.
  void continueFrom([[maybe_unused]] const Piece *from) {
    assert(!from || from == ahead.front().get());
    stopWorkers();
    continuing = std::make_unique<ContinuingHandler>(handler, head.size());
    stream = std::make_unique<XmlStream>(*continuing);
    continuing->xml = stream.get();
    continuedBase = base;
    mode = Mode::Continued;
    source = Source::Continued;
    feedStream(head, false);
    std::deque<std::unique_ptr<Piece>> pieces = std::move(ahead);
    ahead.clear();
    bool last = false;
    for (const std::unique_ptr<Piece> &p : pieces) {
      if (!failed) feedStream(p->bytes, false);
      last |= p->last;
    }
    std::string bytes = std::move(buffer);
    buffer = std::string();
    if (!failed) feedStream(bytes, last);
    if (last) mode = Mode::Done;
  }

  // ---------------------------------------------------------------- workers

  // A worker: parses queued pieces until the stream closes.
  void work() {
    for (;;) {
      Piece *piece;
      {
        std::unique_lock<std::mutex> hold(lock);
        queued.wait(hold, [this] { return closing || !queue.empty(); });
        if (closing) return;
        piece = queue.front();
        queue.pop_front();
      }
      try {
        parse(*piece);
      } catch (const std::bad_alloc &) {
        piece->outcome = Outcome::Unsure;  // one stream reads it, or fails as it would
      }
      {
        std::lock_guard<std::mutex> hold(lock);
        piece->done = true;
      }
      finished.notify_all();
    }
  }

  // Parses `piece` behind the head, closed by the tail unless it is the
  // last, and says how it was read (Piece::outcome).
  void parse(Piece &piece) const {
    Advance(piece.extent, piece.bytes);
    if (!piece.last && HasHidingMarkup(piece.bytes)) return;  // stays Unsure
    PieceRecorder recorder(head.size(), piece, piece.log);
    XmlStream xml(recorder);
    recorder.xml = &xml;
    bool ok = xml.feed(head, false) && xml.feed(piece.bytes, false) &&
              xml.feed(piece.last ? std::string_view() : std::string_view(tail), true);
    if (recorder.overflowed || (recorder.leftHead && !piece.last)) return;
    if (ok) {
      piece.outcome = Outcome::Clean;
      return;
    }
    int64_t at = xml.errorByteIndex() - int64_t(head.size());
    if (at < 0 || (!piece.last && at >= int64_t(piece.bytes.size()))) return;
    piece.outcome = Outcome::Failed;
    piece.error = xml.error();
    piece.errorOffset = uint32_t(at);
  }

  // Stops the workers once their pieces are parsed; queued pieces stay
  // unparsed.
  void stopWorkers() {
    {
      std::lock_guard<std::mutex> hold(lock);
      closing = true;
      queue.clear();
    }
    queued.notify_all();
    for (std::thread &t : workers) t.join();
    workers.clear();
  }
};

ParallelXmlStream::ParallelXmlStream(XmlHandler &handler, std::string_view element,
                                     unsigned threads, size_t pieceBytes)
    : impl_(std::make_unique<Impl>(handler, element, threads < 2 ? 2 : threads, pieceBytes)) {}

ParallelXmlStream::~ParallelXmlStream() = default;

bool ParallelXmlStream::feed(std::string_view chunk, bool last) {
  Impl &s = *impl_;
  if (s.failed) return false;
  if (s.mode == Impl::Mode::Head || s.mode == Impl::Mode::Pieces) {
    s.buffer.append(chunk);
    chunk = {};
  }
  if (s.mode == Impl::Mode::Head && (last || s.buffer.size() >= s.pieceBytes)) s.beginPieces(last);
  if (!s.failed && s.mode == Impl::Mode::Pieces) s.cutPieces(last);
  if (!s.failed && (s.mode == Impl::Mode::Serial || s.mode == Impl::Mode::Continued) &&
      (last || !chunk.empty()))
    s.feedStream(chunk, last);
  return !s.failed;
}

void ParallelXmlStream::endInput() {
  Impl &s = *impl_;
  if (s.failed) return;
  if (s.mode == Impl::Mode::Head) return s.startSerial();
  if (s.mode != Impl::Mode::Pieces) return;
  s.replayAll();
  if (!s.failed && s.mode == Impl::Mode::Pieces) s.continueFrom(nullptr);
}

int64_t ParallelXmlStream::line() const {
  int64_t line = 0, column = 0;
  impl_->place(line, column);
  return line;
}
int64_t ParallelXmlStream::column() const {
  int64_t line = 0, column = 0;
  impl_->place(line, column);
  return column;
}
const std::string &ParallelXmlStream::error() const { return impl_->error; }
int64_t ParallelXmlStream::errorLine() const { return impl_->errorLine; }
int64_t ParallelXmlStream::errorColumn() const { return impl_->errorColumn; }

}  // namespace xllhost
