// XmlStream over expat with namespace processing ("uri\x01local" names).
// Document type and entity declarations stop the parser from their handlers
// before anything declared in them can be used; parameter entities are never
// parsed and no external entity handler exists, so nothing is loaded.
#include "xllhost/io/xml_stream.h"

#include <expat.h>

#include <climits>
#include <new>
#include <utility>

namespace xllhost {

namespace {

constexpr char kNamespaceSeparator = '\x01';

XmlName SplitName(const char *raw) {
  std::string_view all(raw);
  size_t sep = all.find(kNamespaceSeparator);
  if (sep == std::string_view::npos) return {{}, all};
  return {all.substr(0, sep), all.substr(sep + 1)};
}

}  // namespace

const char *XmlAttributes::get(std::string_view local, std::string_view uri) const {
  for (const char **a = raw_; a && a[0]; a += 2) {
    XmlName n = SplitName(a[0]);
    if (n.local == local && n.uri == uri) return a[1];
  }
  return nullptr;
}

struct XmlStream::Impl {
  XML_Parser parser = nullptr;
  XmlHandler *handler = nullptr;
  XmlStream *owner = nullptr;
  ~Impl() {
    if (parser) XML_ParserFree(parser);
  }
};

// expat's C callbacks, forwarding to the handler.
struct XmlStreamCallbacks {
  static XmlStream::Impl &Of(void *data) { return *static_cast<XmlStream::Impl *>(data); }
  static void Start(void *data, const XML_Char *name, const XML_Char **attributes) {
    Of(data).handler->startElement(SplitName(name), XmlAttributes(attributes));
  }
  static void End(void *data, const XML_Char *name) {
    Of(data).handler->endElement(SplitName(name));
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
}

int64_t XmlStream::line() const { return int64_t(XML_GetCurrentLineNumber(impl_->parser)); }
int64_t XmlStream::column() const { return int64_t(XML_GetCurrentColumnNumber(impl_->parser)) + 1; }

}  // namespace xllhost
