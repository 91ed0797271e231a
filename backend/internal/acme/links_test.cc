/*
 * Feeds hand-written Link headers to the parser and checks which URLs come back for a relation,
 * and in which order.
 */
#include "backend/internal/acme/links.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelpo::acme {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LinkURLsTest, FindsEveryLinkOfARelationAcrossHeaders) {
  httpclient::Response r;
  r.headers.emplace("link", "<https://ca.test/dir>;rel=\"index\"");
  // Covers two links in one header and a space before rel; the next header leaves the value
  // unquoted.
  r.headers.emplace("link", "<https://ca.test/cert/1/1>;rel=\"alternate\", <https://ca.test/cert/1/2>; rel=\"alternate\"");
  r.headers.emplace("link", "<https://ca.test/cert/1/3>;rel=alternate");
  EXPECT_THAT(LinkURLs(r, "alternate"),
              ElementsAre("https://ca.test/cert/1/1", "https://ca.test/cert/1/2", "https://ca.test/cert/1/3"));
  EXPECT_THAT(LinkURLs(r, "index"), ElementsAre("https://ca.test/dir"));
  EXPECT_THAT(LinkURLs(r, "up"), IsEmpty());
}

}  // namespace
}  // namespace kelpo::acme
