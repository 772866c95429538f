/*
 * Checks the message helpers through their public functions, without any network traffic. Header
 * names and media types run through tables of inputs and expected results, URLs through single
 * examples and a list of bad addresses. Failure messages carry the input where a loop hides which
 * case ran. The tests share no state, so their order does not matter.
 */
#include "keelkit/communication/http/http.h"

#include <gtest/gtest.h>

namespace keelkit::http {
namespace {

TEST(HttpHeaderTest, CanonicalNames) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"content-type", "Content-Type"},
        {"X-REQUEST-ID", "X-Request-Id"},
        {"checksumValue", "Checksumvalue"},
        {"url", "Url"},
        {"halvern-batch-send", "Halvern-Batch-Send"},
        {"bad name", "bad name"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;

    Header h;
    // Three spellings of one name are used on purpose: Set, Add and Get must all reach the same
    // entry, and the second Set must drop both earlier values.
    h.Set("x-tag", "a");
    h.Add("X-Tag", "b");
    EXPECT_EQ(h.Get("X-TAG"), "a");
    EXPECT_EQ(h.Values("x-tag"), (std::vector<std::string>{"a", "b"}));
    h.Set("x-tag", "c");
    EXPECT_EQ(h.Values("X-Tag"), std::vector<std::string>{"c"});
    h.Del("X-TAG");
    EXPECT_FALSE(h.Has("x-tag"));
    EXPECT_EQ(h.Get("missing"), "");
}

TEST(HttpURLTest, ParseAndResolve) {
    auto p = ParseURL("https://User:pw@Example.COM/a/b?x=1#f");
    ASSERT_FALSE(p.err) << p.err.Text();
    EXPECT_EQ(p.value.Scheme, "https");
    EXPECT_EQ(p.value.Host, "example.com");
    EXPECT_EQ(p.value.Port, 443);
    EXPECT_EQ(p.value.Path, "/a/b");
    EXPECT_EQ(p.value.Query, "x=1");
    // Covers an explicit port, the removal of the brackets and the "/" filled in for an empty
    // path.
    auto v6 = ParseURL("http://[::1]:8080");
    ASSERT_FALSE(v6.err);
    EXPECT_EQ(v6.value.Host, "::1");
    EXPECT_EQ(v6.value.Port, 8080);
    EXPECT_EQ(v6.value.Path, "/");

    // In order: empty text, a blank in the host, no scheme, no host, a relative path, a line break
    // at the end. NewRequest must refuse the same addresses.
    for (const char* bad :
         {"", "http://exa mple.com/", "://x", "http://", "relative/path", "http://x/\n"}) {
        EXPECT_TRUE(ParseURL(bad).err) << bad;
        EXPECT_TRUE(NewRequest("GET", bad).err) << bad;
    }
    EXPECT_TRUE(NewRequest("GE T", "http://x/").err);

    EXPECT_EQ(ResolveReference("http://h/a/b?q", "c").value, "http://h/a/c");
    EXPECT_EQ(ResolveReference("http://h/a/b", "/z?k=v").value, "http://h/z?k=v");
    EXPECT_EQ(ResolveReference("http://h/a/b", "https://o:1/p").value, "https://o:1/p");
    EXPECT_EQ(RedactURL("http://u:secret@h/x"), "http://u:xxxxx@h/x");
    // The "@" here is in the query, so the address must come back unchanged.
    EXPECT_EQ(RedactURL("http://h/x?a=b@c"), "http://h/x?a=b@c");
}

TEST(HttpMediaTypeTest, ContentDisposition) {
    struct Case {
        std::string text;
        bool ok;
        std::string filename;
    } cases[] = {
        {"attachment; filename=a.zip", true, "a.zip"},
        {"attachment; filename=\"a b.tar.gz\"", true, "a b.tar.gz"},
        {"Attachment; FILENAME=\"x\\\"y\"", true, "x\"y"},
        {"attachment; filename=plain; filename*=UTF-8''%E2%82%AC.txt", true, "\xE2\x82\xAC.txt"},
        {"attachment; filename*=ISO-8859-9''x.txt; filename=fallback", true, "fallback"},
        {"attachment; filename=\"open", false, ""},
        {"attachment; filename=a; filename=b", false, ""},
        {"; filename=a", false, ""},
        {"attachment", true, ""},
    };
    // The ISO-8859-9 row expects "fallback" because only utf-8 and us-ascii are decoded; the euro
    // sign row expects the three bytes E2 82 AC.
    for (const auto& c : cases) {
        std::string type;
        std::map<std::string, std::string> params;
        EXPECT_EQ(ParseMediaType(c.text, type, params), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(type, "attachment");
            // Asks count first because operator[] would insert a missing name.
            EXPECT_EQ(params.count("filename") ? params["filename"] : "", c.filename) << c.text;
        }
    }
}

TEST(HttpHasBodyTest, NullAndPresent) {
    EXPECT_FALSE(HasBody(ResponsePtr{}));
    EXPECT_TRUE(HasBody(std::make_shared<Response>()));
    EXPECT_EQ(ErrBlankBody.Text(), "Body does not exist");
    EXPECT_EQ(SuccessStatusCodes, (std::set<int>{200, 201, 204}));
    EXPECT_EQ(ProxyErrorStatusCodes, (std::set<int>{305, 401, 403, 407, 504}));
}

}  // namespace
}  // namespace keelkit::http
