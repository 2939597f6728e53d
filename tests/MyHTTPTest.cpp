// The HTTP client against loopback fakes: request bytes, framing, limits, failures, log lines.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "Fakes.h"
#include "MyFunctions.h"
#include "MyHTTP.h"
#include "Process.h"
#include "SimDnsReply.h"

namespace {

using fakes::HttpReply;

const char kLog[] = "/var/log/dododuzod.log";
const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

struct Addresses {
    std::string v4;
    std::string v6;
};

std::vector<fakes::Datagram> Answer(const std::string& bytes) {
    fakes::Datagram d;
    d.bytes = bytes;
    return {d};
}

// The resolver the client asks: names under zelmar.example with fixed loopback records.
std::vector<fakes::Datagram> Resolve(const std::string& query) {
    static const std::map<std::string, Addresses> zone = {
        {"v4.zelmar.example", {"127.0.0.1", ""}},
        {"v6.zelmar.example", {"", "::1"}},
        {"dual.zelmar.example", {"127.0.0.1", "::1"}},
    };
    sim::Question q;
    if (!sim::ParseQuestion(query, q))
        return {};
    auto it = zone.find(q.name);
    if (it == zone.end())
        return Answer(sim::BuildReply(query, {}, sim::rcodeNameError));
    std::vector<sim::Record> answers;
    if (q.type == 1 && !it->second.v4.empty())
        answers.push_back({q.name, 1, it->second.v4});
    if (q.type == 28 && !it->second.v6.empty())
        answers.push_back({q.name, 28, it->second.v6});
    return Answer(sim::BuildReply(query, answers));
}

class HttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dns_.ok());
        std::string resolver = "127.0.0.1:" + std::to_string(dns_.port());
        setenv("DODODUZOD_RESOLVER", resolver.c_str(), 1);
        unlink(kLog);
        MyHTTP::timeoutSeconds = 60;
        stop_requested = 0;
    }
    void TearDown() override {
        MyHTTP::timeoutSeconds = 60;
        stop_requested = 0;
    }

    bool Get(const std::string& url, int port, std::string credentials = "", bool verbose = true) {
        body_ = "untouched body";
        error_ = "untouched error";
        return MyHTTP::GetUrl(url, port, credentials, body_, error_, verbose);
    }

    fakes::UdpFake dns_{0, Resolve};
    std::string body_;
    std::string error_;
};

HttpReply Reply(const std::string& bytes, bool keepOpen = false, bool reset = false) {
    HttpReply r;
    r.bytes = bytes;
    r.keepOpen = keepOpen;
    r.reset = reset;
    return r;
}

TEST(SplitUrl, CutsHostAndTarget) {
    struct Case {
        std::string url;
        bool ok;
        std::string host;
        std::string target;
    } cases[] = {
        {"http://a.zelmar.example/ipcheck.asp", true, "a.zelmar.example", "/ipcheck.asp"},
        {"a.zelmar.example/x?y=1&z=/", true, "a.zelmar.example", "/x?y=1&z=/"},
        {"http://a.zelmar.example:8245/", true, "a.zelmar.example:8245", "/"},
        {"HTTP://a.zelmar.example/x", true, "HTTP:", "//a.zelmar.example/x"},
        {"ftp://a.zelmar.example/x", true, "ftp:", "//a.zelmar.example/x"},
        {"http://a.zelmar.example", false, "a.zelmar.example", ""},
    };
    for (const Case& c : cases) {
        std::string host, target;
        EXPECT_EQ(MyHTTP::SplitUrl(c.url, host, target), c.ok) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(target, c.target) << c.url;
    }
}

TEST(ExtractBody, TakesEverythingAfterTheFirstEmptyLine) {
    struct Case {
        std::string response;
        bool ok;
        std::string body;
    } cases[] = {
        {std::string(kOk) + "ip203.0.113.7", true, "ip203.0.113.7"},
        {kOk, true, ""},
        {std::string(kOk) + "a\r\n\r\nb", true, "a\r\n\r\nb"},
        {std::string(kOk) + "ab" + std::string(1, '\0') + "cd", true, "ab"},
        {"HTTP/1.1 200 OK\r\nNo-End: here\r\n", false, ""},
        {"", false, ""},
        {std::string(1, '\0') + kOk + "x", false, ""},
    };
    for (const Case& c : cases) {
        std::string body = "before", error;
        EXPECT_EQ(MyHTTP::ExtractBody(c.response.data(), c.response.size(), body, error), c.ok);
        EXPECT_EQ(body, c.ok ? c.body : "before");
        EXPECT_EQ(error, c.ok ? "" : "Error parsing response.");
    }
}

TEST(IsComplete, CountsBodyBytesAgainstContentLength) {
    struct Case {
        std::string response;
        bool complete;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhell", false},
        {"HTTP/1.1 200 OK\r\ncontent-LENGTH:0\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5 \r\n\r\nhello", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", false},
        {"HTTP/1.1 200 OK\r\n\r\nhello", false},
        {"HTTP/1.1 200 OK\r\nX-Content-Length: 0\r\n\r\n", false},
        {"Content-Length: 0\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: five\r\n\r\nfive", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nx", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MyHTTP::IsComplete(c.response.data(), c.response.size()), c.complete)
            << c.response;
}

TEST_F(HttpTest, SendsTheRequestByteForByte) {
    struct Case {
        std::string url;
        std::string credentials;
        std::string request;
    } cases[] = {
        {"http://v4.zelmar.example/ipcheck.asp", "",
         "GET /ipcheck.asp HTTP/1.1\r\nUser-Agent: Zelmar.Linux\r\nHost: "
         "v4.zelmar.example\r\n\r\n"},
        {"v4.zelmar.example/nic/clientupdate?location=&myipv4=1",
         "alice:5f4dcc3b5aa765d61d8327deb882cf99",
         "GET /nic/clientupdate?location=&myipv4=1 HTTP/1.1\r\nUser-Agent: Zelmar.Linux\r\n"
         "Host: v4.zelmar.example\r\n"
         "Authorization: Basic YWxpY2U6NWY0ZGNjM2I1YWE3NjVkNjFkODMyN2RlYjg4MmNmOTk=\r\n\r\n"},
    };
    for (const Case& c : cases) {
        fakes::TcpFake server(AF_INET, 0, [](const std::string&) {
            return Reply("HTTP/1.1 401 Unauthorized\r\n\r\nbadauth");
        });
        ASSERT_TRUE(Get(c.url, server.port(), c.credentials)) << error_;
        EXPECT_EQ(body_, "badauth");
        EXPECT_EQ(error_, "untouched error");
        EXPECT_EQ(server.requests(), std::vector<std::string>{c.request});
    }
}

TEST_F(HttpTest, AcceptsResponsesBelowTheBufferLimit) {
    struct Case {
        std::string bytes;
        bool keepOpen;
        std::string body;
    } cases[] = {
        {std::string(kOk) + std::string(8190 - sizeof kOk + 1, 'x'), false,
         std::string(8190 - sizeof kOk + 1, 'x')},
        {std::string(kOk) + "ab" + std::string(1, '\0') + "cd", false, "ab"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nip203.0.113.7", true, "ip203.0.113.7"},
    };
    MyHTTP::timeoutSeconds = 1;  // a missed end of the response shows as a failure
    for (const Case& c : cases) {
        fakes::TcpFake server(AF_INET, 0,
                              [&c](const std::string&) { return Reply(c.bytes, c.keepOpen); });
        EXPECT_TRUE(Get("http://v4.zelmar.example/", server.port())) << error_;
        EXPECT_EQ(body_, c.body);
    }
}

TEST_F(HttpTest, ReportsEachFailure) {
    struct Case {
        std::string name;
        std::string url;
        bool serve;
        HttpReply reply;
        std::string error;
        size_t requests;
    } cases[] = {
        {"refused", "http://v4.zelmar.example/", false, {}, "Error connecting.", 0},
        {"full buffer", "http://v4.zelmar.example/", true,
         Reply(std::string(kOk) + std::string(8191, 'x')),
         "Error storing complete response from socket.", 1},
        {"exactly 8191", "http://v4.zelmar.example/", true,
         Reply(std::string(kOk) + std::string(8191 - sizeof kOk + 1, 'x')),
         "Error storing complete response from socket.", 1},
        {"reset", "http://v4.zelmar.example/", true,
         Reply(std::string(kOk) + "partial", false, true), "Error reading response from socket.",
         1},
        {"kept open", "http://v4.zelmar.example/", true, Reply(std::string(kOk) + "x", true),
         "Error reading response from socket.", 1},
        {"no header end", "http://v4.zelmar.example/", true, Reply("HTTP/1.1 200 OK\r\n"),
         "Error parsing response.", 1},
        {"empty", "http://v4.zelmar.example/", true, Reply(""), "Error parsing response.", 1},
        {"no route", "http://none.zelmar.example/", true, {}, "No route to host.", 0},
        {"no path", "http://v4.zelmar.example", true, {}, "Invalid URL.", 0},
        {"too long",
         "http://v4.zelmar.example/" + std::string(4096, 'a'),
         true,
         {},
         "Request too long.",
         0},
    };
    MyHTTP::timeoutSeconds = 1;
    for (const Case& c : cases) {
        fakes::TcpFake server(AF_INET, 0, [&c](const std::string&) { return c.reply; });
        // Nothing listens on port 9 inside the sandbox.
        EXPECT_FALSE(Get(c.url, c.serve ? server.port() : 9)) << c.name;
        EXPECT_EQ(error_, c.error) << c.name;
        EXPECT_EQ(body_, "untouched body") << c.name;
        EXPECT_EQ(server.requests().size(), c.requests) << c.name;
    }
}

TEST_F(HttpTest, RequestLengthLimitIsTheBuffer) {
    std::string overhead = MyHTTP::BuildRequest("v4.zelmar.example", "/", "");
    fakes::TcpFake server(AF_INET, 0, [](const std::string&) { return Reply(kOk); });
    std::string fits(MyHTTP::requestSize - 1 - overhead.size(), 'a');
    EXPECT_TRUE(Get("http://v4.zelmar.example/" + fits, server.port())) << error_;
    EXPECT_FALSE(Get("http://v4.zelmar.example/" + fits + "a", server.port()));
    EXPECT_EQ(error_, "Request too long.");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].size(), MyHTTP::requestSize - 1u);
}

TEST_F(HttpTest, UsesIPv6OnlyWithoutAnIPv4Address) {
    fakes::TcpFake v6(AF_INET6, 0,
                      [](const std::string&) { return Reply(std::string(kOk) + "six"); });
    ASSERT_TRUE(v6.ok());
    EXPECT_TRUE(Get("http://v6.zelmar.example/ipcheck.asp", v6.port())) << error_;
    EXPECT_EQ(body_, "six");

    // Nothing listens on 127.0.0.1 at that port: the failed IPv4 exchange is final.
    EXPECT_FALSE(Get("http://dual.zelmar.example/ipcheck.asp", v6.port()));
    EXPECT_EQ(error_, "Error connecting.");
    EXPECT_EQ(v6.requests().size(), 1u);
}

TEST_F(HttpTest, DoesNotConnectWhileStopping) {
    fakes::TcpFake server(AF_INET, 0, [](const std::string&) { return Reply(kOk); });
    stop_requested = 1;
    EXPECT_FALSE(MyHTTP::GetIPv4Url("127.0.0.1", "/", MyHTTP::BuildRequest("h", "/", ""),
                                    server.port(), body_, error_, false));
    EXPECT_EQ(error_, "Error connecting.");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTest, ReportsASocketThatCannotBeMade) {
    struct Case {
        bool ipv6;
        std::string out;
    } cases[] = {{false, "Error opening socket.\n"}, {true, ""}};
    std::string request = MyHTTP::BuildRequest("h", "/", "");
    for (const Case& c : cases) {
        error_.clear();
        ::testing::internal::CaptureStdout();
        rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        int lowestFree = dup(0);
        ASSERT_GE(lowestFree, 0);
        close(lowestFree);
        rlimit none = saved;
        none.rlim_cur = static_cast<rlim_t>(lowestFree);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        bool ok = c.ipv6 ? MyHTTP::GetIPv6Url("::1", "/", request, 80, body_, error_, false)
                         : MyHTTP::GetIPv4Url("127.0.0.1", "/", request, 80, body_, error_, false);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error_, "Error opening socket.");
    }
}

TEST_F(HttpTest, LogsEachStepOfAnExchange) {
    fakes::TcpFake server(AF_INET, 0, [](const std::string&) { return Reply(kOk); });
    ASSERT_TRUE(Get("http://v4.zelmar.example/ipcheck.asp", server.port())) << error_;

    std::vector<std::string> lines;
    for (const std::string& l : testproc::Lines(testproc::ReadFile(kLog)))
        lines.push_back(testproc::Undated(l));
    const std::vector<std::string> head = {
        "[FRAMEWORK] Url: http://v4.zelmar.example/ipcheck.asp",
        "[FRAMEWORK] Hostname: v4.zelmar.example",
        "[FRAMEWORK] Query String: /ipcheck.asp",
        "[FRAMEWORK] HTTP Request: GET /ipcheck.asp HTTP/1.1\r",
        "User-Agent: Zelmar.Linux\r",
        "Host: v4.zelmar.example\r",
        "\r",
        "",
    };
    const std::vector<std::string> tail = {
        "[FRAMEWORK] IPv4 Address: 127.0.0.1", "[FRAMEWORK] Creating socket.",
        "[FRAMEWORK] Setting socket timeout.", "[FRAMEWORK] Connecting socket.",
        "[FRAMEWORK] Sending request.",        "[FRAMEWORK] Receiving response.",
        "[FRAMEWORK] Closing socket.",         "[FRAMEWORK] Parsing response.",
    };
    ASSERT_GE(lines.size(), head.size() + tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
    EXPECT_EQ(std::vector<std::string>(lines.end() - tail.size(), lines.end()), tail);
    // In between only the resolver's own lines.
    for (size_t i = head.size(); i < lines.size() - tail.size(); ++i)
        EXPECT_EQ(lines[i].rfind("[FRAMEWORK] ", 0), 0u) << lines[i];
}

TEST_F(HttpTest, LogsTheMissingAddressesOfAnUnknownHost) {
    EXPECT_FALSE(Get("http://none.zelmar.example/", 80));
    std::vector<std::string> misses;
    for (const std::string& l : testproc::Lines(testproc::ReadFile(kLog)))
        if (l.find("address found") != std::string::npos)
            misses.push_back(testproc::Undated(l));
    EXPECT_EQ(misses, (std::vector<std::string>{
                          "[FRAMEWORK] No IPv4 address found for hostname none.zelmar.example.",
                          "[FRAMEWORK] No IPv6 address found for hostname none.zelmar.example."}));
}

TEST_F(HttpTest, QuietWithoutVerbose) {
    fakes::TcpFake server(AF_INET, 0, [](const std::string&) { return Reply(kOk); });
    EXPECT_TRUE(Get("http://v4.zelmar.example/", server.port(), "", false));
    EXPECT_FALSE(Get("http://none.zelmar.example/", server.port(), "", false));
    EXPECT_FALSE(Get("http://v4.zelmar.example/", 9, "", false));
    EXPECT_NE(access(kLog, F_OK), 0);
}

}  // namespace
