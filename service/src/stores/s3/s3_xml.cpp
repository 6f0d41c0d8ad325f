#include "stores/s3/s3_xml.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace kestro::service {
namespace {

struct FreeDoc {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, FreeDoc>;

// The reply as a tree; nothing when it is not well-formed XML or brings a DTD. The network is
// never asked for anything, and no entity beyond XML's own and character references is known.
Doc parse(const std::string& xml) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });  // once, before threads parse at the same time
  if (xml.empty() || xml.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  Doc doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "reply.xml", nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc || doc->intSubset || doc->extSubset || !xmlDocGetRootElement(doc.get())) return nullptr;
  return doc;
}

// By local name: S3 puts its elements in its namespace, compatible services may not.
bool is(const xmlNode* n, const char* name) {
  return n && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

const xmlNode* child(const xmlNode* parent, const char* name) {
  for (const xmlNode* c = parent->children; c; c = c->next) {
    if (is(c, name)) return c;
  }
  return nullptr;
}

// The element's text, entities and character references decoded.
std::string text(const xmlNode* n) {
  std::string out;
  if (!n) return out;
  for (const xmlNode* c = n->children; c; c = c->next) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
      out += reinterpret_cast<const char*>(c->content);
    }
  }
  return out;
}

}  // namespace

std::optional<S3ListingPage> read_s3_listing(const std::string& xml) {
  const Doc doc = parse(xml);
  if (!doc) return std::nullopt;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!is(root, "ListBucketResult")) return std::nullopt;
  S3ListingPage page;
  for (const xmlNode* c = root->children; c; c = c->next) {
    if (is(c, "Contents")) {
      if (const xmlNode* key = child(c, "Key")) page.keys.push_back(text(key));
    } else if (is(c, "CommonPrefixes")) {
      if (const xmlNode* prefix = child(c, "Prefix")) page.prefixes.push_back(text(prefix));
    } else if (is(c, "IsTruncated")) {
      page.truncated = text(c) == "true";
    } else if (is(c, "NextContinuationToken")) {
      page.next_token = text(c);
    }
  }
  return page;
}

std::string read_s3_error_code(const std::string& xml) {
  const Doc doc = parse(xml);
  if (!doc) return "";
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  return is(root, "Error") ? text(child(root, "Code")) : "";
}

}  // namespace kestro::service
