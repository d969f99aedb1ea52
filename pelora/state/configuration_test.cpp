#include "pelora/state/configuration.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelora/core/service_hosts.hpp"

namespace pelora {
namespace {

TEST(Configuration, FlavorSelectsHostsByExactName) {
  // The configured API host is the production one whatever the flavor.
  EXPECT_EQ(Configuration("key", "stg", false).values.apiHost, productionTrackingHost);
  struct Case {
    std::optional<std::string> flavor;
    std::string_view host, iam;
  };
  const Case production{std::nullopt, productionTrackingHost, productionIAMBaseURL};
  std::vector<Case> cases = {{"dev", developmentTrackingHost, developmentIAMBaseURL},
                             {"stg", stagingTrackingHost, stagingIAMBaseURL},
                             production};
  for (const char* other : {"DEV", ""}) {
    cases.push_back(production);
    cases.back().flavor = other;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flavor.value_or("(none)"));
    EXPECT_EQ(trackingHost(c.flavor), c.host);
    EXPECT_EQ(inAppMessageBaseURL(c.flavor), c.iam);
  }
}

TEST(Configuration, WriteKeyMustBeText) {
  EXPECT_NO_THROW(Configuration("quote\" and \\ and \x1F and Tự", std::nullopt));
  for (const std::string bad : {"a\x80z", "\xC3", "\xED\xA0\x80"}) {
    try {
      Configuration configuration(bad, std::nullopt);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Pelora: the write key is not valid UTF-8 text");
    }
  }
}

// A proxy the client could not use fails where it is set, not as uploads that never arrive.
TEST(Configuration, ProxyMustBeAProxyURLAndEmptyMeansNone) {
  Configuration configuration("k", std::nullopt);
  configuration.proxy("http://proxy.corp:3128");
  EXPECT_EQ(configuration.values.proxy, "http://proxy.corp:3128/");
  configuration.proxy("socks5h://user:secret@10.0.0.2:1080");
  EXPECT_EQ(configuration.values.proxy, "socks5h://user:secret@10.0.0.2:1080/");
  for (const std::string& bad :
       std::vector<std::string>{"proxy.corp:3128", "ftp://proxy.corp", "http://", "http://h/path",
                                "http://h:1?q", std::string("http://h\0x", 10)}) {
    EXPECT_THROW(configuration.proxy(bad), std::invalid_argument) << bad;
  }
  EXPECT_EQ(configuration.values.proxy, "socks5h://user:secret@10.0.0.2:1080/");
  configuration.proxy("");
  EXPECT_EQ(configuration.values.proxy, "");
}

}  // namespace
}  // namespace pelora
