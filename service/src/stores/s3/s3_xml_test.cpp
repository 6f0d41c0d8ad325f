// S3's replies as the store reads them: a listing's keys and folders whatever their names hold,
// never the reply's own prefix, its paging, and replies that are no listing.
#include "stores/s3/s3_xml.hpp"

#include <gtest/gtest.h>

namespace kestro::service {
namespace {

// The one listing writes key text in every way XML allows: named and numeric character references,
// a CDATA section and raw multi-byte UTF-8. Each must come back as plain text. The reply's own
// <Prefix> ("shop/") sits beside the folder's <Prefix> and must not be counted as a folder, so
// exactly one prefix is expected.
TEST(S3Xml, AListingGivesItsKeysAndFoldersDecodedAndNeverItsOwnPrefix) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>backups</Name><Prefix>shop/</Prefix><KeyCount>4</KeyCount><MaxKeys>2</MaxKeys>"
      "<Delimiter>/</Delimiter><IsTruncated>true</IsTruncated>"
      "<Contents><Key>shop/a&amp;b.csv</Key><Size>3</Size></Contents>"
      "<Contents><Key>shop/it&#x27;s &lt;odd&gt; &quot;x&quot;&#39;.csv</Key></Contents>"
      "<Contents><Key><![CDATA[shop/raw & <text>]]></Key></Contents>"
      "<Contents><Key>shop/\xc3\xa9t\xc3\xa9.csv</Key></Contents>"
      "<CommonPrefixes><Prefix>shop/sub &amp; more/</Prefix></CommonPrefixes>"
      "<NextContinuationToken>1a+/b=</NextContinuationToken>"
      "</ListBucketResult>";
  const auto page = read_s3_listing(xml);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->keys, (std::vector<std::string>{"shop/a&b.csv", "shop/it's <odd> \"x\"'.csv",
                                                  "shop/raw & <text>", "shop/\xc3\xa9t\xc3\xa9.csv"}));
  EXPECT_EQ(page->prefixes, std::vector<std::string>{"shop/sub & more/"});
  EXPECT_TRUE(page->truncated);
  // The token is compared byte for byte: its "+", "/" and "=" must come back exactly as sent.
  EXPECT_EQ(page->next_token, "1a+/b=");

  // A last page with IsTruncated false and no Contents or CommonPrefixes still reads as a listing,
  // with both lists empty. Its outer <Prefix> again adds no folder.
  const auto last = read_s3_listing(
      "<ListBucketResult><Prefix>x/</Prefix><IsTruncated>false</IsTruncated>"
      "</ListBucketResult>");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->keys.empty());
  EXPECT_TRUE(last->prefixes.empty());
  EXPECT_FALSE(last->truncated);
}

// Each case goes to both readers. None of them is a listing, and only the well-formed <Error>
// reply yields a code. A document that is cut short is refused as a whole rather than read as far
// as it goes. A DTD makes even an <Error> reply give an empty code.
TEST(S3Xml, WhatIsNoListingIsNoneAndAnErrorGivesItsCode) {
  struct Case {
    std::string what, xml;
    bool listing;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"empty", "", false, ""},
      {"not XML", "<html><body>Gateway timeout", false, ""},
      {"cut short", "<ListBucketResult><Contents><Key>a</Key>", false, ""},
      {"an error", "<?xml version=\"1.0\"?><Error><Code>NoSuchBucket</Code><Message>x</Message></Error>",
       false, "NoSuchBucket"},
      {"an undeclared entity",
       "<ListBucketResult><Contents><Key>&secret;</Key></Contents></ListBucketResult>", false, ""},
      // Entities of a DTD are never expanded: a reply cannot make the service read files or
      // blow up in memory.
      {"a DTD",
       "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY f SYSTEM \"file:///etc/passwd\">]>"
       "<ListBucketResult><Contents><Key>&b;&f;</Key></Contents></ListBucketResult>",
       false, ""},
      {"a DTD in an error",
       "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY c \"AccessDenied\">]><Error><Code>&c;</Code></Error>",
       false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_s3_listing(c.xml).has_value(), c.listing) << c.what;
    EXPECT_EQ(read_s3_error_code(c.xml), c.code) << c.what;
  }
}

}  // namespace
}  // namespace kestro::service
