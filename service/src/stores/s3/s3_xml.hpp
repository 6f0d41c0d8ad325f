// What the S3 store reads of the service's XML replies: a page of a listing (ListObjectsV2) and
// the code of an error. Read by an XML parser, element by element: a key holds whatever its
// text decodes to, and the reply's own <Prefix> is never taken for one of its folders.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestro::service {

struct S3ListingPage {
  std::vector<std::string> keys;      // <Contents><Key>
  std::vector<std::string> prefixes;  // <CommonPrefixes><Prefix>: the "folders", ending in "/"
  bool truncated = false;             // <IsTruncated>: more pages follow
  std::string next_token;             // <NextContinuationToken>
};

// Nothing when `xml` is not a listing (not XML, another document, or one with a DTD, which
// S3 never sends and whose entities are not expanded).
std::optional<S3ListingPage> read_s3_listing(const std::string& xml);

// The <Code> of an <Error> reply; empty when the reply is none.
std::string read_s3_error_code(const std::string& xml);

}  // namespace kestro::service
