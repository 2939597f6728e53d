// The HTTP client against loopback fakes: request bytes, framing, limits, failures, log lines.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "Fakes.h"
#include "MyFunctions.h"
#include "MyHTTP.h"
#include "Process.h"
#include "Wire.h"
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

// A loopback listener that never accepts. `full`: two connections take its accept
// queue, so a further connect never completes. `narrow`: each connection takes about
// 2 KiB in segments of 88 bytes, then closes its window.
struct Listener {
    FileDescriptor fd;
    std::vector<FileDescriptor> fillers;
    int port = 0;
};

void Listen(Listener& l, bool full, bool narrow) {
    l.fd = FileDescriptor(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(l.fd.get(), 0);
    const int smallest = 1;
    const int segment = 88;
    if (narrow) {
        ASSERT_EQ(setsockopt(l.fd.get(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest), 0);
        ASSERT_EQ(setsockopt(l.fd.get(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment), 0);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* sa = reinterpret_cast<sockaddr*>(&address);
    ASSERT_EQ(bind(l.fd.get(), sa, length), 0);
    ASSERT_EQ(listen(l.fd.get(), full ? 0 : 4), 0);
    ASSERT_EQ(getsockname(l.fd.get(), sa, &length), 0);
    l.port = ntohs(address.sin_port);
    for (int i = 0; full && i < 2; ++i) {
        l.fillers.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ASSERT_GE(l.fillers.back().get(), 0);
        connect(l.fillers.back().get(), sa, length);  // completes in the background
    }
    if (full)
        usleep(100 * 1000);  // let the fillers' handshakes take the accept queue
}

void Ignore(int) {}

// Signals that are not a stop must not stretch the connect past its time-out: with a
// listener whose accept queue is full the handshake never completes, and a signal every
// 200 ms would restart a wait that did not keep its deadline.
TEST_F(HttpTest, SignalsDoNotStretchAConnectThatHangs) {
    Listener peer;
    ASSERT_NO_FATAL_FAILURE(Listen(peer, true, false));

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
                                       peer.port, body_, error_, false);
    done = true;
    signaller.join();
    sigaction(SIGHUP, &saved, nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error_, "Error connecting.");
    EXPECT_LT(sent, most) << "the connect outlasted every signal";
    EXPECT_GE(sent, 2) << "the connect did not wait for the handshake";
}

// The system call the thread `tid` is blocked in; -1 while it runs.
long SyscallOf(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (in >> number) ? number : -1;
}

std::atomic<int> hangups{0};
void OnHangup(int) {
    hangups.fetch_add(1);
}
void OnStop(int) {  // as the service's handler does
    stop_requested = 1;
}

// Installs a handler (without SA_RESTART) for the life of the object.
class Handler {
  public:
    Handler(int sig, void (*handler)(int)) : sig_(sig) {
        struct sigaction action {};
        action.sa_handler = handler;
        ok_ = sigaction(sig, &action, &saved_) == 0;
    }
    ~Handler() {
        if (ok_)
            sigaction(sig_, &saved_, nullptr);
    }
    bool ok() const { return ok_; }

  private:
    int sig_;
    bool ok_;
    struct sigaction saved_ {};
};

// Holds every new TCP socket's send buffer at 4 KiB, in this test's own network namespace.
class SmallSendBuffers {
  public:
    SmallSendBuffers() : saved_(testproc::ReadFile(kWmem)) {
        ok_ = !saved_.empty() && testproc::WriteFile(kWmem, "4096 4096 4096\n");
    }
    ~SmallSendBuffers() {
        if (ok_)
            testproc::WriteFile(kWmem, saved_);
    }
    bool ok() const { return ok_; }

  private:
    static constexpr const char* kWmem = "/proc/sys/net/ipv4/tcp_wmem";
    std::string saved_;
    bool ok_ = false;
};

// A stop that comes while the exchange already waits, in connect, send or receive, ends it
// within a second; a reload signal that comes first does not end it.
TEST_F(HttpTest, AStopEndsEachKindOfWaitAndAReloadDoesNot) {
    using Clock = std::chrono::steady_clock;
    const struct {
        const char* wait;
        bool full, narrow;
        std::string request;
        const char* error;
    } cases[] = {
        {"connect", true, false, MyHTTP::BuildRequest("h", "/", ""), "Error connecting."},
        {"send", false, true, "GET /" + kPad + kPlain, "Error writing message to socket."},
        {"receive", false, false, MyHTTP::BuildRequest("h", "/", ""),
         "Error reading response from socket."},
    };
    SmallSendBuffers buffers;
    Handler stop(SIGINT, OnStop);
    Handler reload(SIGHUP, OnHangup);
    ASSERT_TRUE(buffers.ok() && stop.ok() && reload.ok());
    MyHTTP::timeoutSeconds = 10;  // a stop that is missed shows, without a minute's wait
    const pid_t tid = gettid();
    const pthread_t self = pthread_self();
    auto waiting = [tid] { return SyscallOf(tid) == SYS_ppoll; };
    for (const auto& c : cases) {
        double worst = 0;
        for (int round = 0; round < 3; ++round) {
            Listener peer;
            ASSERT_NO_FATAL_FAILURE(Listen(peer, c.full, c.narrow));
            stop_requested = 0;
            hangups = 0;
            std::atomic<bool> finished{false};
            bool waited = false, waitedOn = false;
            Clock::time_point stopAt;
            std::thread signaller([&] {
                waited = testproc::WaitUntil(waiting, 5000);
                pthread_kill(self, SIGHUP);
                // The handler ran, so the wait was left; it must be taken up again.
                waitedOn = testproc::WaitUntil(
                    [&] { return hangups == 1 && waiting() && !finished; }, 5000);
                stopAt = Clock::now();
                pthread_kill(self, SIGINT);
            });
            const bool ok =
                MyHTTP::GetIPv4Url("127.0.0.1", "/", c.request, peer.port, body_, error_, false);
            const Clock::time_point end = Clock::now();
            finished = true;
            signaller.join();
            EXPECT_TRUE(waited) << c.wait << ": no wait in ppoll";
            EXPECT_TRUE(waitedOn) << c.wait << ": the reload signal ended the exchange";
            EXPECT_FALSE(ok) << c.wait;
            EXPECT_EQ(error_, c.error);
            const double ms = std::chrono::duration<double, std::milli>(end - stopAt).count();
            EXPECT_LT(ms, 1000.0) << c.wait;
            worst = std::max(worst, ms);
        }
        std::printf("worst stop latency in a %s wait: %.3f ms\n", c.wait, worst);
    }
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

// A URL whose host or target holds a blank, a control byte or DEL could add request lines
// of its own: it is refused before anything is sent, and its trace lines stay one line each.
TEST_F(HttpTest, RefusesAUrlThatCouldAddRequestLines) {
    fakes::TcpFake server(AF_INET, 0, [](const std::string&) { return ReplyOf(kOk + "sent"); });
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        // the URL, then how the "Url: " and "Hostname: " lines show it
        {kV4 + "ip HTTP/1.1\r\nHost: x\r\n\r\nGET /nic/evil?x=",
         kV4 + "ip HTTP/1.1\\x0d\\x0aHost: x\\x0d\\x0a\\x0d\\x0aGET /nic/evil?x=",
         "v4.zelmar.example"},
        {"http://v4.zelmar.example\r\nX: y/", "http://v4.zelmar.example\\x0d\\x0aX: y/",
         "v4.zelmar.example\\x0d\\x0aX: y"},
        {"http://v4.zelmar.example /", "http://v4.zelmar.example /", "v4.zelmar.example "},
        {kV4 + "a\tb", kV4 + "a\\x09b", "v4.zelmar.example"},
        {kV4 + "a\x7f", kV4 + "a\\x7f", "v4.zelmar.example"},
        {kV4 + std::string("a\0b", 3), kV4 + "a\\x00b", "v4.zelmar.example"},
    };
    for (const auto& [url, shown, host] : cases) {
        unlink(kLog);
        EXPECT_FALSE(Get(url, server.port()));
        EXPECT_EQ(error_ + "|" + body_, "Invalid URL.|untouched body");
        std::vector<std::string> lines;
        for (const std::string& line : wire::Lines(testproc::ReadFile(kLog)))
            lines.push_back(wire::Undated(line));
        EXPECT_EQ(lines, (std::vector<std::string>{"[FRAMEWORK] Url: " + shown,
                                                   "[FRAMEWORK] Hostname: " + host}));
    }
    EXPECT_TRUE(server.requests().empty());
    // Bytes above 0x7f are not the client's to judge: they go out as they are.
    ASSERT_TRUE(Get(kV4 + "caf\xc3\xa9", server.port(), "", false)) << error_;
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /caf\xc3\xa9" + kPlain});
}

// The lines of a successful exchange in order, around the resolver's own lines. The
// Authorization header works as the password: the trace only shows that it was sent.
TEST_F(HttpTest, LogsEachStepOfAnExchange) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", kPlain},
        {"alice:5f4dcc3b5aa765d61d8327deb882cf99",
         " HTTP/1.1\r\nUser-Agent: Zelmar.Linux\r\nHost: v4.zelmar.example\r\n"
         "Authorization: Basic <hidden>\r\n\r\n"},
    };
    fakes::TcpFake server(AF_INET, 0, [](const std::string&) { return ReplyOf(kOk); });
    for (const auto& [credentials, traced] : cases) {
        unlink(kLog);
        ASSERT_TRUE(Get(kV4 + "ipcheck.asp", server.port(), credentials)) << error_;
        std::string log;
        for (const std::string& line : wire::Lines(testproc::ReadFile(kLog)))
            log += wire::Undated(line) + "\n";
        const std::string head =
            "[FRAMEWORK] Url: http://v4.zelmar.example/ipcheck.asp\n"
            "[FRAMEWORK] Hostname: v4.zelmar.example\n[FRAMEWORK] Query String: /ipcheck.asp\n"
            "[FRAMEWORK] HTTP Request: GET /ipcheck.asp" +
            traced + "\n[FRAMEWORK] ";
        const std::string tail =
            "\n[FRAMEWORK] IPv4 Address: 127.0.0.1\n[FRAMEWORK] Creating socket.\n"
            "[FRAMEWORK] Setting socket timeout.\n[FRAMEWORK] Connecting socket.\n"
            "[FRAMEWORK] Sending request.\n[FRAMEWORK] Receiving response.\n"
            "[FRAMEWORK] Closing socket.\n[FRAMEWORK] Parsing response.\n";
        ASSERT_GE(log.size(), head.size() + tail.size()) << log;
        EXPECT_EQ(log.substr(0, head.size()), head);
        EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    }
}

}  // namespace
