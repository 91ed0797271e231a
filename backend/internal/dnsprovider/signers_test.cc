// The request signers against the services' published worked examples, and
// the small encoders and readers they rest on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/internal/core/base64.h"
#include "backend/internal/core/digest.h"
#include "backend/internal/core/openssl_handles.h"
#include "backend/internal/dnsprovider/aliyun_signer.h"
#include "backend/internal/dnsprovider/aws_sigv4.h"
#include "backend/internal/dnsprovider/canonical.h"
#include "backend/internal/dnsprovider/google_jwt.h"
#include "backend/internal/dnsprovider/huawei_signer.h"
#include "backend/internal/dnsprovider/tc3_signer.h"
#include "backend/internal/dnsprovider/testing/fake_apis.h"
#include "backend/internal/dnsprovider/xml.h"

namespace kelpo::dnsprovider {
namespace {

using ::testing::HasSubstr;

core::TimePoint At(int64_t unix_seconds) { return core::TimePoint(std::chrono::seconds(unix_seconds)); }

std::string HeaderValue(const Params& headers, const std::string& name) {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

// aws-sig-v4-test-suite: example.amazonaws.com, service "service", 2015-08-30T12:36:00Z.
TEST(SignV4Test, MatchesTheAWSTestSuite) {
  const AWSCredentials suite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  const std::string token =
      "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8Y"
      "UuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8"
      "YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2"
      "ICCR/oLxBA==";
  struct Case {
    const char* name;
    SignableRequest request;
    std::string session_token;
    std::string signed_headers;
    std::string signature;
  };
  const Case cases[] = {
      {"get-vanilla", {"GET", "example.amazonaws.com", "/", {}, {}, ""}, "", "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla", {"POST", "example.amazonaws.com", "/", {}, {}, ""}, "", "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case",
       {"GET", "example.amazonaws.com", "/", {{"Param2", "value2"}, {"Param1", "value1"}}, {}, ""}, "",
       "host;x-amz-date", "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-x-www-form-urlencoded",
       {"POST", "example.amazonaws.com", "/", {}, {{"Content-Type", "application/x-www-form-urlencoded"}},
        "Param1=value1"},
       "", "content-type;host;x-amz-date", "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"post-sts-header-before", {"POST", "example.amazonaws.com", "/", {}, {}, ""}, token,
       "host;x-amz-date;x-amz-security-token", "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AWSCredentials credentials = suite;
    credentials.session_token = c.session_token;
    const Params added = SignV4(c.request, credentials, "us-east-1", "service", At(1440938160));
    EXPECT_EQ(HeaderValue(added, "X-Amz-Date"), "20150830T123600Z");
    EXPECT_EQ(HeaderValue(added, "X-Amz-Security-Token"), c.session_token);
    EXPECT_EQ(HeaderValue(added, "Authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=" +
                  c.signed_headers + ", Signature=" + c.signature);
  }
}

// Tencent Cloud's TC3-HMAC-SHA256 example (CVM DescribeInstances, 2019-02-25).
TEST(TC3Test, MatchesTheDocumentedExample) {
  const TC3Request request{
      "cvm.tencentcloudapi.com", "cvm", "application/json; charset=utf-8",
      R"({"Limit": 1, "Filters": [{"Values": ["\u672a\u547d\u540d"], "Name": "instance-name"}]})", 1551113065};
  EXPECT_EQ(core::Hex(core::Sha256(request.payload)),
            "35e9c5b0e3ae67532d3c9f17ead6c90222632e5b1ff7f6e89887f1398934f064");
  EXPECT_EQ(TC3Authorization(request, "AKIDz8krbsJ5yKBZQpn74WFkmLPx3*******", "Gu5t9xGARNpq86cd98joQYCN3*******"),
            "TC3-HMAC-SHA256 Credential=AKIDz8krbsJ5yKBZQpn74WFkmLPx3*******/2019-02-25/cvm/tc3_request, "
            "SignedHeaders=content-type;host, "
            "Signature=2230eefd229f582d8b1b891af7107b91597240707d778ab3738f756258d7652c");
}

// Alibaba Cloud's signature example (ECS DescribeRegions, AccessKey testid / testsecret).
TEST(AliyunSignatureTest, MatchesTheDocumentedExample) {
  const Params params{{"TimeStamp", "2016-02-23T12:46:24Z"},
                      {"Format", "XML"},
                      {"AccessKeyId", "testid"},
                      {"Action", "DescribeRegions"},
                      {"SignatureMethod", "HMAC-SHA1"},
                      {"SignatureNonce", "3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf"},
                      {"Version", "2014-05-26"},
                      {"SignatureVersion", "1.0"}};
  EXPECT_EQ(AliyunSignature("GET", params, "testsecret"), "CT9X0VtwR86fNWSnsc6v8YGOjuE=");
  // A Signature parameter already present is not signed over.
  Params with_signature = params;
  with_signature.emplace_back("Signature", "CT9X0VtwR86fNWSnsc6v8YGOjuE=");
  EXPECT_EQ(AliyunSignature("GET", with_signature, "testsecret"), "CT9X0VtwR86fNWSnsc6v8YGOjuE=");
  EXPECT_NE(AliyunSignature("POST", params, "testsecret"), "CT9X0VtwR86fNWSnsc6v8YGOjuE=");
}

// Huawei Cloud's signing guide example (VPC list, 2019-11-15T03:36:55Z).
TEST(HuaweiSignatureTest, MatchesTheDocumentedExample) {
  const SignableRequest request{"GET",
                                "service.region.example.com",
                                "/v1/77b6a44cba5143ab91d13ab9a8ff44fd/vpcs",
                                {{"marker", "13551d6b-755d-4757-b956-536f674975c0"}, {"limit", "2"}},
                                {{"Content-Type", "application/json"}},
                                ""};
  const core::TimePoint now = At(1573789015);
  const std::string canonical =
      CanonicalRequest({"GET", HuaweiCanonicalURI(request.path), CanonicalQuery(request.query),
                        {{"Content-Type", "application/json"},
                         {"Host", "service.region.example.com"},
                         {"X-Sdk-Date", "20191115T033655Z"}},
                        core::Hex(core::Sha256(""))});
  EXPECT_EQ(core::Hex(core::Sha256(canonical)), "b25362e603ee30f4f25e7858e8a7160fd36e803bb2dfe206278659d71a9bcd7a");
  const Params added = SignHuawei(request, "QTWAOYTTINDUT2QVKYUC", "MFyfvK41ba2giqM7Uio6PznpdUKGpownRZlmVmHc", now);
  EXPECT_EQ(HeaderValue(added, "X-Sdk-Date"), "20191115T033655Z");
  EXPECT_EQ(HeaderValue(added, "Authorization"),
            "SDK-HMAC-SHA256 Access=QTWAOYTTINDUT2QVKYUC, SignedHeaders=content-type;host;x-sdk-date, "
            "Signature=7be6668032f70418fcc22abc52071e57aff61b84a1d2381bb430d6870f4f6ebe");
}

// Google's service-account flow: an RS256 JWT whose header and claims name the
// key, account, scope and token endpoint, valid for one hour.
TEST(ServiceAccountTest, AssertionIsAVerifiableRS256JWT) {
  const testing::TestServiceAccount generated = testing::NewTestServiceAccount("demo-project");
  const nlohmann::json file = nlohmann::json::parse(generated.json);
  auto account = ParseServiceAccount(file);
  ASSERT_TRUE(account.ok()) << account.status().message();
  EXPECT_EQ(account->project_id, "demo-project");

  auto jwt = ServiceAccountAssertion(*account, kCloudDNSScope, "https://oauth2.googleapis.com/token", At(1700000000));
  ASSERT_TRUE(jwt.ok()) << jwt.status().message();
  const size_t first = jwt->find('.'), second = jwt->rfind('.');
  ASSERT_NE(first, second);
  const auto header = nlohmann::json::parse(*core::Base64URLDecode(jwt->substr(0, first)));
  const auto claims = nlohmann::json::parse(*core::Base64URLDecode(jwt->substr(first + 1, second - first - 1)));
  EXPECT_EQ(header, (nlohmann::json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "test-key-1"}}));
  EXPECT_EQ(claims["iss"], generated.client_email);
  EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/ndev.clouddns.readwrite");
  EXPECT_EQ(claims["aud"], "https://oauth2.googleapis.com/token");
  EXPECT_EQ(claims["iat"], 1700000000);
  EXPECT_EQ(claims["exp"], 1700003600);

  const std::string input = jwt->substr(0, second);
  const std::string signature = *core::Base64URLDecode(jwt->substr(second + 1));
  core::EvpMdCtxPtr md(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, generated.key.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);

  // Unusable key files are refused without quoting the key.
  nlohmann::json no_email = file;
  no_email.erase("client_email");
  EXPECT_FALSE(ParseServiceAccount(no_email).ok());
  nlohmann::json bad_key = file;
  bad_key["private_key"] = "-----BEGIN PRIVATE KEY-----\nc2VjcmV0\n-----END PRIVATE KEY-----\n";
  auto refused = ParseServiceAccount(bad_key);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(), ::testing::Not(HasSubstr("c2VjcmV0")));
}

TEST(CanonicalTest, EncodingAndQueryOrder) {
  EXPECT_EQ(PercentEncode("a b+c/~_-.*"), "a%20b%2Bc%2F~_-.%2A");
  EXPECT_EQ(PercentEncode("默认"), "%E9%BB%98%E8%AE%A4");
  EXPECT_EQ(PercentDecode("a%20b%2Bc%zz%4"), "a b+c%zz%4");
  EXPECT_EQ(CanonicalQuery({{"b", "2"}, {"a", "x y"}, {"a", "1"}}), "a=1&a=x%20y&b=2");
  EXPECT_EQ(ParseQuery("a=1&b=%20x&c"), (Params{{"a", "1"}, {"b", " x"}, {"c", ""}}));
  EXPECT_EQ(CanonicalPath("/2013-04-01/hostedzone/Z 1/rrset/"), "/2013-04-01/hostedzone/Z%201/rrset/");
  EXPECT_EQ(HuaweiCanonicalURI("/v2/zones"), "/v2/zones/");
  EXPECT_EQ(SplitBaseURL("https://dns.cn-north-4.myhuaweicloud.com:443/").host, "dns.cn-north-4.myhuaweicloud.com");
  const URLParts local = SplitBaseURL("http://127.0.0.1:8080/api/");
  EXPECT_EQ(local.host, "127.0.0.1:8080");
  EXPECT_EQ(local.path, "/api");
  EXPECT_EQ(local.origin, "http://127.0.0.1:8080");
}

TEST(XmlTest, ReadsRoute53AnswersAndRefusesBrokenOnes) {
  auto doc = ParseXml(R"(<?xml version="1.0" encoding="UTF-8"?>
<ListResourceRecordSetsResponse xmlns="https://route53.amazonaws.com/doc/2013-04-01/">
  <ResourceRecordSets><ResourceRecordSet><Name>_acme-challenge.example.com.</Name><Type>TXT</Type>
    <ResourceRecords><ResourceRecord><Value>&quot;a&amp;b&#x41;&#66;&quot;</Value></ResourceRecord>
    <ResourceRecord><Value><![CDATA["<c>"]]></Value></ResourceRecord></ResourceRecords>
  </ResourceRecordSet></ResourceRecordSets><!-- done --><IsTruncated>false</IsTruncated>
</ListResourceRecordSetsResponse>)");
  ASSERT_TRUE(doc.ok()) << doc.status().message();
  EXPECT_EQ(doc->name, "ListResourceRecordSetsResponse");
  const auto values = doc->Find("Value");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]->text, "\"a&bAB\"");
  EXPECT_EQ(values[1]->text, "\"<c>\"");
  EXPECT_EQ(doc->ChildText("IsTruncated"), "false");
  EXPECT_EQ(XmlEscape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&apos;");

  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  for (const std::string& broken : {std::string("<a><b></a>"), std::string("<a>&bogus;</a>"),
                                    std::string("not xml"), std::string("<a></a>tail"), deep}) {
    EXPECT_FALSE(ParseXml(broken).ok()) << broken.substr(0, 20);
  }
}

// Text is valid UTF-8 or the document is refused: a character reference or a
// raw byte sequence that is not an XML character never reaches the text.
TEST(XmlTest, RefusesWhatIsNotAnXmlCharacter) {
  for (const std::string& bad : {std::string("&#xD800;"), std::string("&#xdfff;"), std::string("&#55296;"),
                                 std::string("&#xD83D;&#xDE00;"),  // a surrogate pair is still two surrogates
                                 std::string("&#x110000;"), std::string("&#0;"), std::string("&#x1;"),
                                 std::string("\xED\xA0\x80"),  // a surrogate written as raw UTF-8
                                 std::string("\xC3\x28"), std::string("\xFF")}) {
    auto doc = ParseXml("<Value>" + bad + "</Value>");
    EXPECT_FALSE(doc.ok()) << bad << " read as: " << (doc.ok() ? doc->text : "");
  }
  auto emoji = ParseXml("<Value>&#x1F600;&#x4E2D;\xE6\x96\x87&#9;</Value>");
  ASSERT_TRUE(emoji.ok()) << emoji.status().message();
  EXPECT_EQ(emoji->text, "\xF0\x9F\x98\x80\xE4\xB8\xAD\xE6\x96\x87\t");
}

// Entities are never declared, loaded or expanded: the classic bombs and
// external references end the parse instead of growing it.
TEST(XmlTest, RefusesEntityDeclarationsAndExternalReferences) {
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
    laughs += "\">\n";
  }
  laughs += "]>\n<lolz>&lol9;</lolz>";
  const std::string blowup = "<!DOCTYPE a [<!ENTITY big \"" + std::string(50000, 'x') + "\">]><a>" +
                             [] {
                               std::string refs;
                               for (int i = 0; i < 5000; ++i) refs += "&big;";
                               return refs;
                             }() +
                             "</a>";
  struct Case {
    const char* name;
    std::string document;
    const char* why;
  } cases[] = {
      {"billion laughs", laughs, "不接受实体声明"},
      {"quadratic blow-up", blowup, "不接受实体声明"},
      {"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>", "不接受实体声明"},
      {"parameter entity", "<!DOCTYPE a [<!ENTITY % p SYSTEM \"http://127.0.0.1:9/x.dtd\"> %p;]><a/>",
       "不接受实体声明"},
      {"unparsed entity", "<!DOCTYPE a [<!NOTATION n SYSTEM \"n\"><!ENTITY u SYSTEM \"u\" NDATA n>]><a/>",
       "不接受实体声明"},
      {"entity of an external DTD", "<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a>&x;</a>", "未知实体"},
      {"undeclared entity", "<a>&x;</a>", "XML 格式无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseXml(c.document);
    ASSERT_FALSE(doc.ok());
    EXPECT_THAT(doc.status().message(), HasSubstr(c.why));
  }
  // A DOCTYPE that declares nothing is read past, as before.
  auto plain = ParseXml("<!DOCTYPE a><a>ok</a>");
  ASSERT_TRUE(plain.ok()) << plain.status().message();
  EXPECT_EQ(plain->text, "ok");
}

TEST(XmlTest, BoundsDepthElementsAndSize) {
  auto nested = [](int levels) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
      open += "<a>";
      close += "</a>";
    }
    return open + close;
  };
  EXPECT_TRUE(ParseXml(nested(33)).ok());  // the root and 32 levels below it
  EXPECT_THAT(ParseXml(nested(34)).status().message(), HasSubstr("嵌套过深"));

  std::string wide = "<a>";
  for (int i = 0; i < 70000; ++i) wide += "<b/>";
  EXPECT_THAT(ParseXml(wide + "</a>").status().message(), HasSubstr("元素过多"));
  EXPECT_THAT(ParseXml("<a>" + std::string(3u << 20, 'x') + "</a>").status().message(), HasSubstr("文档过大"));
  EXPECT_FALSE(ParseXml("").ok());
}

}  // namespace
}  // namespace kelpo::dnsprovider
