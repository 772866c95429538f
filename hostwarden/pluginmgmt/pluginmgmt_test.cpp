/*
 * Checks how a context is built against a name service that knows a single plugin. The fixture's
 * factory hands out a OneNameService that counts its lookups, so a test can tell a path refused
 * early from one that was looked up and not found. The last test swaps in failing sources to see
 * that their errors arrive untouched.
 */
#include "hostwarden/pluginmgmt/pluginmgmt.h"

#include <gtest/gtest.h>

#include "hostwarden/model/plugins.h"
#include "tests/support/emptyfactory/emptyfactory.h"

namespace hostwarden::pluginmgmt {
namespace {

// Owns "version" (configured path ./x/../plugin/p) and nothing else.
class OneNameService : public model::NameService {
  public:
    void AddPlugin(const std::string&, const model::Plugin&) override {}
    model::PluginMatch GetPlugin(const std::string& path) override {
        // Counted before the prefix test, so a lookup without a match counts too.
        ++lookups;
        if (path.rfind("/version", 0) != 0) return {};
        model::Plugin p;
        p.Name = "version";
        p.Path = "./x/../plugin/p";
        // "/version" has 8 characters, so "/version/report" leaves "/report" and "/version" leaves
        // nothing, which the next line turns into "/".
        std::string rest = path.substr(8);
        return {p, rest.empty() ? "/" : rest};
    }
    keelkit::Error RegisterPlugins() override { return nullptr; }
    int lookups = 0;
};

class ContextTest : public ::testing::Test {
  protected:
    // The test keeps its own pointer to the service, so it can read lookups after the factory has
    // used it.
    void SetUp() override { f.nameService = names; }
    emptyfactory::EmptyFactory f;
    std::shared_ptr<OneNameService> names = std::make_shared<OneNameService>();
};

TEST_F(ContextTest, FreshRequestAddressedToTheRestOfThePath) {
    auto ctx = NewPluginExecutionContext("/version/report", f, "");
    ASSERT_FALSE(ctx.err) << ctx.err.Text();
    EXPECT_EQ(ctx.value.TransactionID.size(), 36u);
    EXPECT_EQ(ctx.value.Plugin.Name, "version");
    EXPECT_EQ(ctx.value.Plugin.Path, "plugin/p");  // the copy is cleaned
    // The service still gives the raw path, so the cleaning seen above was done while the context
    // was built.
    EXPECT_EQ(names->GetPlugin("/version").Plugin->Path, "./x/../plugin/p");
    EXPECT_EQ(ctx.value.Request.Path, "/report");
    EXPECT_EQ(ctx.value.Request.Headers,
              (keelkit::protocol::Headers{{"User-Agent", {"Hostwarden"}}}));
    EXPECT_FALSE(ctx.value.Request.Body);
    EXPECT_EQ(ctx.value.DefaultPluginExecutionTimeoutInSeconds, 0);
    EXPECT_EQ(ctx.value.ProcessID, 0);
    EXPECT_FALSE(ctx.value.Credentials);

    auto top = NewPluginExecutionContext("/version", f, "tx-1");
    ASSERT_FALSE(top.err);
    EXPECT_EQ(top.value.TransactionID, "tx-1");
    EXPECT_EQ(top.value.Request.Path, "/");
}

TEST_F(ContextTest, RefusedPathsGiveTheirWords) {
    SetInvalidPath(f, "/version/marked");
    // Taken after the marking and before the call, so a difference could come only from building
    // the context.
    const int before = names->lookups;
    auto marked = NewPluginExecutionContext("/version/marked", f, "tx");
    EXPECT_TRUE(marked.err.HasCode(kErrInvalidSchedulePath)) << marked.err.Text();
    EXPECT_EQ(names->lookups, before);  // the name service is not asked
    // A sibling under the same plugin still works, since marks compare the whole path and not a
    // prefix.
    EXPECT_FALSE(NewPluginExecutionContext("/version/other", f, "tx").err);

    auto none = NewPluginExecutionContext("/nobody/x", f, "tx");
    EXPECT_EQ(none.err.Text(), kErrPluginNotAvailableForPath);
}

TEST_F(ContextTest, NameServiceAndTransactionFailuresComeBackUnchanged) {
    struct FailingNames : emptyfactory::EmptyFactory {
        model::Result<std::shared_ptr<model::NameService>> GetNameService(
            model::Factory&) override {
            return {nullptr, keelkit::exception::New("names down")};
        }
    } failing;
    // The given id "tx" keeps id creation out of this case, leaving the name service as the one
    // source of failure.
    EXPECT_EQ(NewPluginExecutionContext("/version", failing, "tx").err.Text(), "names down");

    auto saved = model::NewTransactionID;
    // NewTransactionID can be assigned, so a failing maker stands in for it; the empty id passed
    // below is what makes the code call it.
    model::NewTransactionID = [] {
        return keelkit::Result<std::string>{{}, keelkit::exception::New("no randomness")};
    };
    auto ctx = NewPluginExecutionContext("/version", f, "");
    // Put back before the check, so later tests make real ids again.
    model::NewTransactionID = saved;
    EXPECT_EQ(ctx.err.Text(), "no randomness");
}

}  // namespace
}  // namespace hostwarden::pluginmgmt
