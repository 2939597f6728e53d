// The HTTP client against loopback fakes: request bytes, framing, limits, failures, log lines.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Fakes.h"
#include "MyFunctions.h"
#include "MyHTTP.h"
#include "Process.h"
#include "SimDnsReply.h"

namespace {

using fakes::HttpReply;
using fakes::ReplyOf;

const char kLog[] = "/var/log/dododuzod.log";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
const std::string kV4 = "http://v4.zelmar.example/";
const std::string kPlain =
    " HTTP/1.1\r\nUser-Agent: Zelmar.Linux\r\nHost: v4.zelmar.example\r\n\r\n";
// "GET /" + kPad + kPlain is 4095 bytes, the longest request that fits the buffer.
const std::string kPad(MyHTTP::requestSize - 1 - std::strlen("GET /") - kPlain.size(), 'a');

// The resolver on 127.0.0.1:53: v4.* has only an A record, v6.* only AAAA, dual.* both.
std::vector<fakes::Datagram> Resolve(const std::string& query) {
    sim::Question q;
    if (!sim::ParseQuestion(query, q))
        return {};
    const std::string label = q.name.substr(0, q.name.find('.'));
    std::vector<sim::Record> answers;
    if (q.type == 1 && (label == "v4" || label == "dual"))
        answers.push_back({q.name, 1, "127.0.0.1"});
    if (q.type == 28 && (label == "v6" || label == "dual"))
        answers.push_back({q.name, 28, "::1"});
    return {fakes::DatagramOf(sim::BuildReply(query, answers))};
}

class HttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dns_.ok());
        unlink(kLog);
    }
    void TearDown() override {
        MyHTTP::timeoutSeconds = 60;
        stop_requested = 0;
    }
    // Sentinels show that a failure leaves `body` and a success leaves `error` alone.
    bool Get(const std::string& url, int port, const std::string& credentials = "",
             bool verbose = true) {
        body_ = "untouched body";
        error_ = "untouched error";
        return MyHTTP::GetUrl(url, port, credentials, body_, error_, verbose);
    }

    fakes::UdpFake dns_{53, Resolve};
    std::string body_;
    std::string error_;
};

// Only a leading lower-case "http://" is stripped; a port stays part of the host.
TEST(SplitUrl, CutsHostAndTarget) {
    const std::vector<std::tuple<std::string, bool, std::string>> cases = {
        {"http://a.zelmar.example/ipcheck.asp", true, "a.zelmar.example /ipcheck.asp"},
        {"a.zelmar.example/x?y=1&z=/", true, "a.zelmar.example /x?y=1&z=/"},
        {"http://a.zelmar.example:8245/", true, "a.zelmar.example:8245 /"},
        {"ftp://a.zelmar.example/x", true, "ftp: //a.zelmar.example/x"},
        {"http://a.zelmar.example", false, "a.zelmar.example "},
    };
    for (const auto& [url, ok, cut] : cases) {
        std::string host, target;
        EXPECT_EQ(MyHTTP::SplitUrl(url, host, target), ok) << url;
        EXPECT_EQ(host + " " + target, cut) << url;
    }
}

// The body starts after the first empty line and ends at the first zero byte.
TEST(ExtractBody, TakesWhatFollowsTheFirstEmptyLineUpToItsLength) {
    const std::string zero(1, '\0');
    const std::vector<std::tuple<std::string, bool, std::string>> cases = {
        {kOk + "ip203.0.113.7", true, "ip203.0.113.7"},
        {kOk, true, ""},
        {kOk + "a\r\n\r\nb", true, "a\r\n\r\nb"},
        {kOk + "ab" + zero + "cd", true, "ab"},
        // A body beyond its announced length ends there; a shorter one is kept as it came.
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcEXTRA", true, "abc"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true, "abc"},
        {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nabcEXTRA", true, "abcEXTRA"},
        {"HTTP/1.1 200 OK\r\nNo-End: here\r\n", false, "before"},
        {zero + kOk + "x", false, "before"},
    };
    for (const auto& [response, ok, expected] : cases) {
        std::string body = "before", error;
        EXPECT_EQ(MyHTTP::ExtractBody(response.data(), response.size(), body, error), ok);
        EXPECT_EQ(body, expected);
        EXPECT_EQ(error, ok ? "" : "Error parsing response.");
    }
}

// Only a single, well-formed Content-Length header (in any case) ends the read early.
TEST(IsComplete, CountsBodyBytesAgainstContentLength) {
    const std::string status = "HTTP/1.1 200 OK\r\n";
    const std::vector<std::tuple<std::string, bool>> cases = {
        {status + "Content-Length: 5\r\n\r\nhello", true},
        {status + "Content-Length: 5\r\n\r\nhell", false},
        {status + "content-LENGTH:0\r\n\r\n", true},
        {status + "\r\nhello", false},
        {status + "Content-Length: five\r\n\r\nfive", false},
        {status + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxx", false},
        {status + "Content-Length: 99999999999999999999999\r\n\r\nx", false},
    };
    for (const auto& [response, complete] : cases)
        EXPECT_EQ(MyHTTP::IsComplete(response.data(), response.size()), complete) << response;
}

// Exact request bytes, with and without credentials, up to the longest that fits; a 401
// still yields its body.
TEST_F(HttpTest, SendsTheRequestByteForByte) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {kV4 + "ipcheck.asp", "", "GET /ipcheck.asp" + kPlain},
        {kV4 + kPad, "", "GET /" + kPad + kPlain},
        {"v4.zelmar.example/nic/clientupdate?location=&myipv4=1",
         "alice:5f4dcc3b5aa765d61d8327deb882cf99",
         "GET /nic/clientupdate?location=&myipv4=1 HTTP/1.1\r\nUser-Agent: Zelmar.Linux\r\n"
         "Host: v4.zelmar.example\r\n"
         "Authorization: Basic YWxpY2U6NWY0ZGNjM2I1YWE3NjVkNjFkODMyN2RlYjg4MmNmOTk=\r\n\r\n"},
    };
    for (const auto& [url, credentials, request] : cases) {
        fakes::TcpFake server(AF_INET, 0, [](const std::string&) {
            return ReplyOf("HTTP/1.1 401 Unauthorized\r\n\r\nbadauth");
        });
        ASSERT_TRUE(Get(url, server.port(), credentials)) << error_;
        EXPECT_EQ(body_ + "|" + error_, "badauth|untouched error");
        EXPECT_EQ(server.requests(), std::vector<std::string>{request});
    }
}

// Each peer and input gives its body or its own error text; nothing is logged without verbose.
TEST_F(HttpTest, ReportsEachOutcome) {
    const std::string fill(8190 - kOk.size(), 'x');
    struct Case {
        std::string url;
        HttpReply reply;
        bool ok;
        std::string text;  // the body, or the error
        int family = AF_INET;
    } cases[] = {
        {kV4, ReplyOf(kOk + fill), true, fill},
        {kV4, ReplyOf(kOk + fill + "x"), false, "Error storing complete response from socket."},
        {kV4, HttpReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nip", 0, true}, true, "ip"},
        {kV4, HttpReply{kOk + "x", 0, true}, false, "Error reading response from socket."},
        // A byte at a time keeps every read short of its time-out, but not the whole exchange.
        {kV4, HttpReply{kOk + "slow", 0, false, false, 150}, false,
         "Error reading response from socket."},
        {kV4, ReplyOf("HTTP/1.1 200 OK\r\n"), false, "Error parsing response."},
        {"http://none.zelmar.example/", ReplyOf(""), false, "No route to host."},
        {"http://v4.zelmar.example", ReplyOf(""), false, "Invalid URL."},
        {kV4 + kPad + "a", ReplyOf(""), false, "Request too long."},
        {"http://v6.zelmar.example/", ReplyOf(kOk + "six"), true, "six", AF_INET6},
        // Refused over IPv4, and IPv6 is not tried after that.
        {"http://dual.zelmar.example/", ReplyOf(kOk), false, "Error connecting.", AF_INET6},
    };
    MyHTTP::timeoutSeconds = 1;  // a read waiting for a close fails instead of hanging
    for (const Case& c : cases) {
        fakes::TcpFake server(c.family, 0, [&c](const std::string&) { return c.reply; });
        ASSERT_TRUE(server.ok());
        EXPECT_EQ(Get(c.url, server.port(), "", false), c.ok) << c.text;
        EXPECT_EQ(c.ok ? body_ : error_, c.text);
        EXPECT_EQ(c.ok ? error_ : body_, c.ok ? "untouched error" : "untouched body") << c.text;
    }
    EXPECT_NE(access(kLog, F_OK), 0);
}

// A pending stop keeps the exchange from connecting at all.
TEST_F(HttpTest, DoesNotConnectWhileStopping) {
    fakes::TcpFake server(AF_INET, 0, [](const std::string&) { return ReplyOf(kOk); });
    stop_requested = 1;
    EXPECT_FALSE(MyHTTP::GetIPv4Url("127.0.0.1", "/", MyHTTP::BuildRequest("h", "/", ""),
                                    server.port(), body_, error_, false));
    EXPECT_EQ(error_, "Error connecting.");
    EXPECT_TRUE(server.requests().empty());
}

void Ignore(int) {}

// Signals that are not a stop must not stretch the connect past its time-out: with a
// listener whose accept queue is full the handshake never completes, and a signal every
// 200 ms would restart a wait that did not keep its deadline.
TEST_F(HttpTest, SignalsDoNotStretchAConnectThatHangs) {
    FileDescriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(listener.get(), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* sa = reinterpret_cast<sockaddr*>(&address);
    ASSERT_EQ(bind(listener.get(), sa, length), 0);
    ASSERT_EQ(listen(listener.get(), 0), 0);
    ASSERT_EQ(getsockname(listener.get(), sa, &length), 0);
    std::vector<FileDescriptor> fillers;
    for (int i = 0; i < 2; ++i) {
        fillers.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ASSERT_GE(fillers.back().get(), 0);
        connect(fillers.back().get(), sa, length);  // completes in the background
    }
    usleep(100 * 1000);  // let the fillers' handshakes take the accept queue

    struct sigaction action {};
    struct sigaction saved {};
    action.sa_handler = Ignore;  // no SA_RESTART: the connect sees EINTR
    ASSERT_EQ(sigaction(SIGHUP, &action, &saved), 0);
    MyHTTP::timeoutSeconds = 1;
    const pthread_t exchange = pthread_self();
    std::atomic<bool> done{false};
    int sent = 0;
    const int most = 30;
    std::thread signaller([&] {
        for (; sent < most && !done; ++sent) {
            usleep(200 * 1000);
            pthread_kill(exchange, SIGHUP);
        }
    });
    const bool ok = MyHTTP::GetIPv4Url("127.0.0.1", "/", MyHTTP::BuildRequest("h", "/", ""),
                                       ntohs(address.sin_port), body_, error_, false);
    done = true;
    signaller.join();
    sigaction(SIGHUP, &saved, nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error_, "Error connecting.");
    EXPECT_LT(sent, most) << "the connect outlasted every signal";
    EXPECT_GE(sent, 2) << "the connect did not wait for the handshake";
}

// Out of descriptors both families fail; only IPv4 also tells standard output.
TEST_F(HttpTest, ReportsASocketThatCannotBeMade) {
    const std::string request = MyHTTP::BuildRequest("h", "/", "");
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const rlimit none = {0, saved.rlim_max};
    for (bool ipv6 : {false, true}) {
        error_.clear();
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        bool ok = ipv6 ? MyHTTP::GetIPv6Url("::1", "/", request, 80, body_, error_, false)
                       : MyHTTP::GetIPv4Url("127.0.0.1", "/", request, 80, body_, error_, false);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), ipv6 ? "" : "Error opening socket.\n");
        EXPECT_FALSE(ok);
        EXPECT_EQ(error_, "Error opening socket.");
    }
}

// The lines of a successful exchange in order, around the resolver's own lines.
TEST_F(HttpTest, LogsEachStepOfAnExchange) {
    fakes::TcpFake server(AF_INET, 0, [](const std::string&) { return ReplyOf(kOk); });
    ASSERT_TRUE(Get(kV4 + "ipcheck.asp", server.port())) << error_;
    std::string log;
    for (const std::string& line : testproc::Lines(testproc::ReadFile(kLog)))
        log += testproc::Undated(line) + "\n";
    const std::string head =
        "[FRAMEWORK] Url: http://v4.zelmar.example/ipcheck.asp\n"
        "[FRAMEWORK] Hostname: v4.zelmar.example\n[FRAMEWORK] Query String: /ipcheck.asp\n"
        "[FRAMEWORK] HTTP Request: GET /ipcheck.asp" +
        kPlain + "\n[FRAMEWORK] ";
    const std::string tail =
        "\n[FRAMEWORK] IPv4 Address: 127.0.0.1\n[FRAMEWORK] Creating socket.\n"
        "[FRAMEWORK] Setting socket timeout.\n[FRAMEWORK] Connecting socket.\n"
        "[FRAMEWORK] Sending request.\n[FRAMEWORK] Receiving response.\n"
        "[FRAMEWORK] Closing socket.\n[FRAMEWORK] Parsing response.\n";
    ASSERT_GE(log.size(), head.size() + tail.size()) << log;
    EXPECT_EQ(log.substr(0, head.size()), head);
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

}  // namespace
