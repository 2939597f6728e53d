// Check cycles of the engine against the provider's servers faked on loopback:
// the requests on the wire, the decisions between cycles and the log lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "FakeProvider.h"
#include "MyDNS.h"
#include "MyFunctions.h"
#include "MyIPUpdate.h"
#include "Process.h"
#include "Wire.h"

namespace {

const char* const authorization =  // "alice:" and the MD5 of "secret", in Base64
    "Authorization: Basic YWxpY2U6NWViZTIyOTRlY2QwZTBmMDhlYWI3NjkwZDJhNmVlNjk=\r\n";

std::string Reply(const std::string& status, const std::string& ipv4, const std::string& ipv6,
                  const std::string& id = "a1b2c3d4e5f6") {
    auto value = [](const std::string& v) { return v == "null" ? v : "\"" + v + "\""; };
    return "{\"responseId\":\"" + id + "\",\"statusCode\":\"" + status +
           "\",\"updatedIPv4Address\":" + value(ipv4) + ",\"updatedIPv6Address\":" + value(ipv6) +
           "}";
}

std::string Get(const std::string& target, const std::string& host, bool withCredentials) {
    return "GET " + target + " HTTP/1.1\r\nUser-Agent: Zelmar.Linux\r\nHost: " + host + "\r\n" +
           (withCredentials ? authorization : "") + "\r\n";
}

std::string UpdateTarget(const std::string& ipv4, const std::string& ipv6, bool forced,
                         const std::string& location = "") {
    return "/nic/clientupdate?location=" + location + "&myipv4=" + ipv4 + "&myipv6=" + ipv6 +
           "&uin=" + (forced ? "1" : "");
}

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(provider.ok());
        unlink(log.c_str());
        engine.username = "alice";
        engine.password = "secret";
        engine.logFile = log;
        engine.debug = true;
        provider.SetUpdateBody(Reply("Good", "203.0.113.7", "2001:db8::7"));
        provider.SetRecords({"203.0.113.7"}, {"2001:db8::7"});
    }

    // The log's lines written since the last call, without their dates.
    std::vector<std::string> NewLines() {
        std::vector<std::string> all = wire::Lines(testproc::ReadFile(log));
        std::vector<std::string> fresh;
        for (size_t i = seen; i < all.size(); ++i)
            fresh.push_back(wire::Undated(all[i]));
        seen = all.size();
        return fresh;
    }

    // Update requests received so far, on either port and family.
    std::vector<std::string> Updates() const {
        std::vector<std::string> out;
        for (int family : {AF_INET, AF_INET6})
            for (int port : {8245, 80})
                for (const std::string& r : provider.Requests(family, port))
                    if (fakes::RequestTarget(r).compare(0, 17, "/nic/clientupdate") == 0)
                        out.push_back(r);
        return out;
    }

    // Runs forced cycles until a reply is stored, then reads the log from there.
    void Accept() {
        engine.forceUpdate = true;
        engine.CheckIP(true);
        ASSERT_FALSE(engine.forceUpdate);
        NewLines();
    }

    fakes::FakeProvider provider;
    fakes::SyslogCapture syslog;
    MyIPUpdate engine;
    const std::string log = "/tmp/engine.log";
    size_t seen = 0;
};

TEST_F(EngineTest, FirstForcedCycleSendsTheAddressesItFound) {
    engine.forceUpdate = true;
    engine.CheckIP(engine.forceUpdate);

    EXPECT_EQ(provider.Requests(AF_INET, 8245),
              (std::vector<std::string>{Get("/ipcheck.asp", "checkip.zelmar.example", false),
                                        Get(UpdateTarget("203.0.113.7", "2001:db8::7", true),
                                            "api.zelmar.example", true)}));
    EXPECT_EQ(provider.Requests(AF_INET6, 8245),
              std::vector<std::string>{Get("/ipcheck.asp", "checkipv6.zelmar.example", false)});
    EXPECT_TRUE(provider.Requests(AF_INET, 80).empty());
    EXPECT_EQ(NewLines(), (std::vector<std::string>{
                              "[ENGINE] Checking if IP update is required.",
                              "[ENGINE] IPv4 address: 203.0.113.7",
                              "[ENGINE] IPv6 address: 2001:db8::7",
                              "[ENGINE] IP address update initiated.",
                              "[ENGINE] Url: http://api.zelmar.example" +
                                  UpdateTarget("203.0.113.7", "2001:db8::7", true),
                              "[ENGINE] Response: " + Reply("Good", "203.0.113.7", "2001:db8::7"),
                              "[ENGINE] Status Code: Good",
                              "[ENGINE] Current IPv4 Address: 203.0.113.7",
                              "[ENGINE] Current IPv6 Address: 2001:db8::7",
                          }));
    EXPECT_FALSE(engine.forceUpdate);
    EXPECT_EQ(engine.checkCounter, 1);
    ASSERT_TRUE(syslog.WaitFor("{ IPv4 Address: 203.0.113.7, IPv6 Address: 2001:db8::7 }", 2000));
}

TEST_F(EngineTest, EleventhUnchangedCycleAsksTheNameServer) {
    Accept();  // counter 1
    for (int cycle = 2; cycle <= 10; ++cycle) {
        engine.CheckIP(false);
        EXPECT_EQ(NewLines().back(), "[ENGINE] No change detected.") << cycle;
    }
    EXPECT_TRUE(provider.NameServerQueries().empty());
    EXPECT_EQ(engine.checkCounter, 10);

    engine.verbose = true;  // the check's own trace lines
    engine.CheckIP(false);
    EXPECT_EQ(engine.checkCounter, 0);
    std::vector<std::string> queries = provider.NameServerQueries();
    ASSERT_EQ(queries.size(), 2u);
    const std::string name = "\5alice\3tag\7azelmar\7example";
    EXPECT_NE(queries[0].find(name + std::string("\0\0\1\0\1", 5)), std::string::npos);
    EXPECT_NE(queries[1].find(name + std::string("\0\0\x1c\0\1", 5)), std::string::npos);
    std::vector<std::string> engineLines;
    for (const std::string& line : NewLines())
        if (line.compare(0, 8, "[ENGINE]") == 0)
            engineLines.push_back(line);
    EXPECT_EQ(engineLines,
              (std::vector<std::string>{
                  "[ENGINE] Checking if IP update is required.",
                  "[ENGINE] IPv4 address: 203.0.113.7", "[ENGINE] IPv6 address: 2001:db8::7",
                  "[ENGINE] Hostname: alice.tag.azelmar.example", "[ENGINE] Get A records.",
                  "[ENGINE] Get AAAA records.", "[ENGINE] No change detected."}));
    EXPECT_EQ(Updates().size(), 1u);
}

TEST_F(EngineTest, NameServerDisagreeingSendsAnUpdate) {
    struct Case {
        std::vector<std::string> a, aaaa;
        bool update;
    };
    const Case cases[] = {
        {{"198.51.100.1", "203.0.113.7"}, {"2001:db8::7"}, false},  // among others
        {{}, {"2001:db8::7"}, true},                                // no A record
        {{"203.0.113.7"}, {"2001:db8::8"}, true},
        {{"198.51.100.1"}, {"2001:db8::7"}, true},
    };
    Accept();
    for (const Case& c : cases) {
        provider.SetRecords(c.a, c.aaaa);
        engine.checkCounter = 10;
        size_t before = Updates().size();
        engine.CheckIP(false);
        std::vector<std::string> lines = NewLines();
        EXPECT_EQ(Updates().size(), before + (c.update ? 1 : 0));
        bool found =
            std::find(lines.begin(), lines.end(),
                      "[ENGINE] IP update found to be required through DNS check.") != lines.end();
        EXPECT_EQ(found, c.update);
        if (c.update) {
            EXPECT_EQ(Updates().back(), Get(UpdateTarget("203.0.113.7", "2001:db8::7", false),
                                            "api.zelmar.example", true));
        }
    }
}

TEST_F(EngineTest, SilentNameServerMeansUpdate) {
    Accept();
    setenv("DODODUZOD_NAMESERVER", "127.0.0.1:5354", 1);  // nothing listens there
    MyDNS::timeoutSeconds = 1;
    engine.checkCounter = 10;
    engine.CheckIP(false);
    EXPECT_EQ(Updates().size(), 2u);
    EXPECT_EQ(engine.checkCounter, 0);
}

// A stop while the name server is asked: its silence then tells nothing, so no update, and
// the cycle ends without claiming that nothing changed.
TEST_F(EngineTest, StopDuringTheNameServerCheckEndsTheCycleQuietly) {
    Accept();
    fakes::UdpFake stopping(5354, [](const std::string&) {
        stop_requested = 1;  // as the signal handler would, while the client waits
        return std::vector<fakes::Datagram>{};
    });
    ASSERT_TRUE(stopping.ok());
    setenv("DODODUZOD_NAMESERVER", "127.0.0.1:5354", 1);
    MyDNS::timeoutSeconds = 1;
    engine.checkCounter = 10;
    engine.CheckIP(false);
    stop_requested = 0;
    EXPECT_FALSE(stopping.queries().empty());
    EXPECT_EQ(Updates().size(), 1u);
    EXPECT_EQ(NewLines(), (std::vector<std::string>{"[ENGINE] Checking if IP update is required.",
                                                    "[ENGINE] IPv4 address: 203.0.113.7",
                                                    "[ENGINE] IPv6 address: 2001:db8::7"}));
    EXPECT_EQ(engine.checkCounter, 0);
}

// A change in either family alone is enough, and it leaves the counter running.
TEST_F(EngineTest, ChangedAddressUpdatesWithoutResettingTheCounter) {
    const struct {
        std::string ipv4, ipv6;
    } rows[] = {{"198.51.100.9", "2001:db8::7"}, {"203.0.113.7", "2001:db8::9"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ipv4 + " " + row.ipv6);
        provider.SetPublic("203.0.113.7", "2001:db8::7");
        Accept();
        const size_t before = Updates().size();
        engine.checkCounter = 5;
        provider.SetPublic(row.ipv4, row.ipv6);
        engine.CheckIP(false);
        ASSERT_EQ(Updates().size(), before + 1);
        EXPECT_EQ(Updates().back(),
                  Get(UpdateTarget(row.ipv4, row.ipv6, false), "api.zelmar.example", true));
        EXPECT_EQ(engine.checkCounter, 6);
    }
}

TEST_F(EngineTest, FallsBackToPort80OnlyWhenTheExchangeFails) {
    provider.SetWebServer(AF_INET, 8245, false);
    provider.SetWebServer(AF_INET6, 8245, false);
    Accept();
    EXPECT_EQ(provider.Requests(AF_INET, 80).size(), 2u);  // address check and update
    EXPECT_EQ(provider.Requests(AF_INET6, 80).size(), 1u);

    // An answer that is not an address page is no reason to try port 80.
    provider.SetWebServer(AF_INET, 8245, true);
    provider.SetCheckPage("<html>Service Unavailable</html>");
    engine.CheckIP(false);
    EXPECT_EQ(provider.Requests(AF_INET, 8245).size(), 2u);  // check, then the update
    EXPECT_EQ(provider.Requests(AF_INET, 80).size(), 2u);
    EXPECT_EQ(provider.Requests(AF_INET, 8245).back(),
              Get(UpdateTarget("", "", false), "api.zelmar.example", true));
}

TEST_F(EngineTest, RepliesDecideWhetherForcingEnds) {
    struct Case {
        std::string body;
        bool forceAfter;
        std::vector<std::string> lines;  // after "Response: ..."
    };
    const Case cases[] = {
        {Reply("No Change", "203.0.113.7", "2001:db8::7"),
         false,
         {"[ENGINE] Status Code: No Change", "[ENGINE] Current IPv4 Address: 203.0.113.7",
          "[ENGINE] Current IPv6 Address: 2001:db8::7"}},
        {Reply("Bad Authentication", "null", "null"),
         true,
         {"[ENGINE] Status Code: Bad Authentication",
          "[ENGINE] IP address update aborted due to invalid credentials."}},
        {Reply("Good", "203.0.113.7", "2001:db8::7", "1234567890"), true, {}},  // id too short
        {Reply("Abuse", "null", "null"), true, {"[ENGINE] Status Code: Abuse"}},
        {"", true, {}},
    };
    for (const Case& c : cases) {
        provider.SetUpdateBody(c.body);
        engine.forceUpdate = true;
        engine.CheckIP(true);
        EXPECT_EQ(engine.forceUpdate, c.forceAfter) << c.body;
        std::vector<std::string> lines = NewLines();
        auto response = std::find(lines.begin(), lines.end(), "[ENGINE] Response: " + c.body);
        ASSERT_NE(response, lines.end()) << c.body;
        EXPECT_EQ(std::vector<std::string>(response + 1, lines.end()), c.lines) << c.body;
    }
    EXPECT_TRUE(syslog.texts().empty());  // only "Good" reaches the system log
}

TEST_F(EngineTest, NullAddressInTheReplyMakesTheNextCycleUpdate) {
    provider.SetUpdateBody(Reply("Good", "203.0.113.7", "null"));
    Accept();
    EXPECT_EQ(engine.response.updatedIPv6Address, "");
    ASSERT_TRUE(syslog.WaitFor("{ IPv4 Address: 203.0.113.7, IPv6 Address:  }", 2000));
    engine.CheckIP(false);
    EXPECT_EQ(Updates().size(), 2u);
}

TEST_F(EngineTest, DisabledAndFailingFamilies) {
    engine.ipv4Enabled = false;
    provider.SetUpdateBody(Reply("Good", "null", "2001:db8::7"));
    Accept();
    EXPECT_TRUE(provider.Requests(AF_INET, 8245).size() == 1u);  // only the update
    EXPECT_EQ(Updates().back(),
              Get(UpdateTarget("no", "2001:db8::7", true), "api.zelmar.example", true));
    ASSERT_TRUE(syslog.WaitFor("{ IPv4 Address: disabled, IPv6 Address: 2001:db8::7 }", 2000));

    // A failed lookup travels on as the empty text.
    provider.SetWebServer(AF_INET6, 8245, false);
    provider.SetWebServer(AF_INET6, 80, false);
    engine.CheckIP(false);
    EXPECT_EQ(Updates().back(), Get(UpdateTarget("no", "", false), "api.zelmar.example", true));
    std::vector<std::string> lines = NewLines();
    EXPECT_EQ(lines[1], "[ENGINE] IPv4 address update disabled.");
    EXPECT_EQ(lines[2], "[ENGINE] IPv6 address: ");
}

TEST_F(EngineTest, CyclesThatSendNothing) {
    engine.ipv4Enabled = false;
    engine.ipv6Enabled = false;
    engine.CheckIP(true);
    EXPECT_EQ(NewLines(),
              std::vector<std::string>{"[ENGINE] Both IPv4 and IPv6 IP update are disabled."});
    EXPECT_EQ(engine.checkCounter, 1);

    engine.password = "";
    engine.confFile = "/etc/dododuzod.conf";
    engine.CheckIP(true);
    EXPECT_EQ(NewLines(),
              std::vector<std::string>{"[ENGINE] Invalid configuation file: /etc/dododuzod.conf"});
    EXPECT_EQ(engine.checkCounter, 1);
    EXPECT_TRUE(provider.Requests(AF_INET, 8245).empty());
    EXPECT_TRUE(provider.Requests(AF_INET6, 8245).empty());
}

TEST_F(EngineTest, LocationAndPlaceholdersGoIntoTheUrlUnchanged) {
    engine.location = "a&b{1}";  // a blank would make the URL one the client refuses
    engine.debug = false;
    engine.CheckIP(true);
    EXPECT_EQ(Updates().back(),
              Get(UpdateTarget("203.0.113.7", "2001:db8::7", true, "a&b203.0.113.7"),
                  "api.zelmar.example", true));
    // Without debug only the normal lines are written.
    EXPECT_EQ(NewLines(), (std::vector<std::string>{"[ENGINE] Checking if IP update is required.",
                                                    "[ENGINE] IP address update initiated.",
                                                    "[ENGINE] Status Code: Good",
                                                    "[ENGINE] Current IPv4 Address: 203.0.113.7",
                                                    "[ENGINE] Current IPv6 Address: 2001:db8::7"}));
}

// What an address-check page may answer: an address of the page's family, trailing blanks
// dropped. Anything else is no address; the exchange itself worked, so port 80 is not tried.
TEST_F(EngineTest, TakesOnlyAnAddressOfThePagesFamilyFromTheCheckPage) {
    const struct {
        std::string body, ipv4, ipv6;
    } cases[] = {
        {"ip203.0.113.7", "203.0.113.7", ""},
        {"ip2001:db8::7", "", "2001:db8::7"},
        {"ip203.0.113.7\r\n", "203.0.113.7", ""},
        {"ip2001:db8::7 \t\r\n\n", "", "2001:db8::7"},
        {"ip::ffff:203.0.113.7", "", "::ffff:203.0.113.7"},
        {"ip203.0.113.7 HTTP/1.1\r\nHost: x\r\n\r\nGET /nic/evil?x=", "", ""},
        {"ip 203.0.113.7", "", ""},
        {"ip203.0.113.7\v", "", ""},
        {"ip203.0.113", "", ""},
        {std::string("ip203.0.113.7\0x", 15), "", ""},
        {"ip", "", ""},
        {"203.0.113.7", "", ""},
    };
    std::string page;
    std::vector<int> ports;
    engine.fetchUrl = [&](std::string, int port, std::string, std::string& body, std::string&,
                          bool) {
        ports.push_back(port);
        body = page;
        return true;
    };
    for (const auto& c : cases) {
        page = c.body;
        EXPECT_EQ(engine.GetIPv4Address(), c.ipv4) << c.body;
        EXPECT_EQ(engine.GetIPv6Address(), c.ipv6) << c.body;
    }
    EXPECT_EQ(ports, std::vector<int>(2 * std::size(cases), 8245));
}

// A check page that writes a request of its own after the address gives no address: the
// update carries none, on one request line, and port 80 is not tried.
TEST_F(EngineTest, ACheckPageCannotSmuggleARequestIntoTheUpdate) {
    provider.SetCheckPage("ip203.0.113.7 HTTP/1.1\r\nHost: x\r\n\r\nGET /nic/evil?x=");
    engine.CheckIP(true);
    EXPECT_EQ(
        provider.Requests(AF_INET, 8245),
        (std::vector<std::string>{Get("/ipcheck.asp", "checkip.zelmar.example", false),
                                  Get(UpdateTarget("", "", true), "api.zelmar.example", true)}));
    EXPECT_TRUE(provider.Requests(AF_INET, 80).empty());
    EXPECT_TRUE(provider.Requests(AF_INET6, 80).empty());
}

// What the provider sends is logged with its control bytes escaped: a reply can forge no
// line in the log and no syslog message.
TEST_F(EngineTest, AReplyCannotForgeALogLine) {
    const std::string forged = "Fri Dec  4 08:23:58 2026 [ENGINE] Status Code: Good";
    const struct {
        std::string body;
        std::vector<std::string> lines;  // from the "Response: " line on
        std::string syslog;
    } cases[] = {
        {Reply("Good\n" + forged, "null", "null"),
         {"[ENGINE] Response: " + Reply("Good\\x0a" + forged, "null", "null"),
          "[ENGINE] Status Code: Good\\x0a" + forged},
         ""},
        {Reply("Good", "203.0.113.7\r\n" + forged, "2001:db8::7\x1b[2J\x7f"),
         {"[ENGINE] Response: " +
              Reply("Good", "203.0.113.7\\x0d\\x0a" + forged, "2001:db8::7\\x1b[2J\\x7f"),
          "[ENGINE] Status Code: Good",
          "[ENGINE] Current IPv4 Address: 203.0.113.7\\x0d\\x0a" + forged,
          "[ENGINE] Current IPv6 Address: 2001:db8::7\\x1b[2J\\x7f"},
         "{ IPv4 Address: 203.0.113.7\\x0d\\x0a" + forged +
             ", IPv6 Address: 2001:db8::7\\x1b[2J\\x7f }"},
    };
    std::string reply;
    engine.fetchUrl = [&](std::string url, int, std::string, std::string& body, std::string&,
                          bool) {
        const bool update = url.find("/nic/clientupdate?") != std::string::npos;
        const bool ipv6 = url.find("checkipv6.") != std::string::npos;
        body = update ? reply : ipv6 ? "ip2001:db8::7" : "ip203.0.113.7";
        return true;
    };
    for (const auto& c : cases) {
        reply = c.body;
        engine.CheckIP(true);
        std::vector<std::string> lines = NewLines();
        auto response = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("[ENGINE] Response: ", 0) == 0;
        });
        EXPECT_EQ(std::vector<std::string>(response, lines.end()), c.lines);
        EXPECT_TRUE(c.syslog.empty() || syslog.WaitFor(c.syslog, 2000)) << c.syslog;
    }
}

// A stop is looked for before each question to the name server, so that it waits for at
// most the one lookup under way.
TEST_F(EngineTest, AStopAsksTheNameServerNoFurther) {
    const struct {
        bool stopBefore;
        int asked;
    } cases[] = {{true, 0}, {false, 1}};
    for (const auto& c : cases) {
        int asked = 0;
        engine.askNameServer = [&](int, std::string, std::string, std::vector<std::string>&, bool) {
            ++asked;
            stop_requested = 1;  // as the handler would, during the lookup
            return false;
        };
        stop_requested = c.stopBefore ? 1 : 0;
        engine.IsIPUpdateRequiredThroughDNSCheck(true, true, "203.0.113.7", "2001:db8::7", "alice",
                                                 "");
        stop_requested = 0;
        EXPECT_EQ(asked, c.asked) << c.stopBefore;
    }
}

}  // namespace
