// Thousands of check cycles of one engine against loopback provider fakes that
// misbehave at random from a fixed seed, so that a failure repeats. Every request
// must be one the engine may send; afterwards no descriptor or heap may have grown,
// and a provider that behaves again must get exactly the right update.
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Fakes.h"
#include "MyDNS.h"
#include "MyHTTP.h"
#include "MyIPUpdate.h"
#include "SimDnsReply.h"

#if defined(__SANITIZE_ADDRESS__)
#define SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_ASAN 1
#endif
#endif

namespace {

using fakes::Datagram;
using Records = std::vector<sim::Record>;
using Strings = std::vector<std::string>;

const unsigned kSeed = 20260417;
// A 32-byte leak per cycle is ten times this. Unused under AddressSanitizer.
[[maybe_unused]] const size_t kHeapSlack = 64 * 1024;
const char kCheckHost[] = "checkip.zelmar.example";
const char kCheckHost6[] = "checkipv6.zelmar.example";
const char kApiHost[] = "api.zelmar.example";
const char kTagHost[] = "alice.tag.azelmar.example";
const char kTrap[] = "127.0.0.2";  // forged resolver replies point here
const char kLog[] = "/tmp/soak.log";
const char kError[] = "500 Internal Server Error";
const char kErrorPage[] = "<html><body><h1>500 Internal Server Error</h1></body></html>";
const char kAuthorization[] =  // "alice:" and the MD5 of "secret", in Base64
    "Authorization: Basic YWxpY2U6NWViZTIyOTRlY2QwZTBmMDhlYWI3NjkwZDJhNmVlNjk=\r\n";

struct Addresses {
    std::string v4, v6;
};
const Addresses kPublic[] = {{"203.0.113.7", "2001:db8::7"},
                             {"198.51.100.23", "2001:db8:1::23"},
                             {"192.0.2.45", "2001:db8:2::45"}};

unsigned Roll(std::mt19937& rng, size_t n) {
    return static_cast<unsigned>(rng() % n);
}

std::string Get(const std::string& target, const std::string& host, bool withCredentials) {
    return "GET " + target + " HTTP/1.1\r\nUser-Agent: Zelmar.Linux\r\nHost: " + host + "\r\n" +
           (withCredentials ? kAuthorization : "") + "\r\n";
}

std::string Update(const std::string& v4, const std::string& v6, bool forced) {
    return Get("/nic/clientupdate?location=&myipv4=" + v4 + "&myipv6=" + v6 +
                   "&uin=" + (forced ? "1" : ""),
               kApiHost, true);
}

std::string Json(const MyIPUpdateResponse& r) {
    auto value = [](const std::string& v) { return v.empty() ? "null" : "\"" + v + "\""; };
    return "{\"responseId\":\"" + r.responseId + "\",\"statusCode\":\"" + r.statusCode +
           "\",\"updatedIPv4Address\":" + value(r.updatedIPv4Address) +
           ",\"updatedIPv6Address\":" + value(r.updatedIPv6Address) + "}";
}

std::string Id(int n) {
    return "R" + std::to_string(1000000000 + n);  // 11 bytes: long enough to be accepted
}

// A response framed by `length`; with `total`, exactly that long, padded in a header.
std::string Response(const std::string& status, const std::string& body, size_t length,
                     size_t total = 0) {
    const std::string head = "HTTP/1.1 " + status +
                             "\r\nContent-Length: " + std::to_string(length) +
                             "\r\nConnection: close\r\n";
    const std::string tail = "\r\n" + body;
    if (total == 0)
        return head + tail;
    return head + "X-Pad: " + std::string(total - head.size() - tail.size() - 9, 'p') + "\r\n" +
           tail;
}

// A listener on the address forged resolver replies point at; -1 when it cannot be had.
int ListenOnTrap(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);  // kTrap
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                    listen(fd, 64) == 0;
    if (!ok && fd >= 0)
        close(fd);
    return ok ? fd : -1;
}

// The engine as a cycle began, and what the fakes' answers must leave in it.
struct Cycle {
    int number = 0;
    bool force = false, on4 = true, on6 = true;
    MyIPUpdateResponse stored, expected;
    // `sure` is false when the engine may take a damaged reply, or not.
    bool forceAfter = false, sure = true;
    bool nameServerMayRequire = false;  // a name server reply that may not show the addresses
};

// One engine and the provider's fakes (web_: IPv4:8245, IPv4:80, IPv6:8245, IPv6:80); the
// fakes' handlers judge every request against the cycle in progress, under `mu_`.
class Soak {
  public:
    int updates = 0, replies = 0, findings = 0;  // counted by the fakes, read between cycles

    Soak() {
        MyHTTP::timeoutSeconds = 1;  // a silent peer costs a second, not a minute
        MyDNS::timeoutSeconds = 1;
        setenv("DODODUZOD_RESOLVER", "127.0.0.1:53", 1);
        setenv("DODODUZOD_NAMESERVER", "127.0.0.1:5353", 1);
        engine_.username = "alice";
        engine_.password = "secret";
        engine_.logFile = kLog;
        engine_.debug = true;
        engine_.forceUpdate = true;
        Restore();
    }
    ~Soak() {
        for (int fd : trap_)
            if (fd >= 0)
                close(fd);
    }

    bool ok() const {
        return web_[0]->ok() && web_[1]->ok() && web_[2]->ok() && web_[3]->ok() &&
               resolver_->ok() && nameServer_->ok() && trap_[0] >= 0 && trap_[1] >= 0;
    }

    void Run(int first, int last) {
        for (int n = first; n <= last; ++n) {
            Plan(n);
            Step(n);
        }
    }

    // Every fake anew (dropping what it recorded), every server up, every family on.
    void Restore() {
        backAt_ = {};
        for (int k = 0; k < 6; ++k)
            SetAway(k, false);
        resolver_.reset();
        nameServer_.reset();
        resolver_ = std::make_unique<fakes::UdpFake>(
            53, [this](const std::string& query) { return Resolve(query); });
        nameServer_ = std::make_unique<fakes::UdpFake>(
            5353, [this](const std::string& query) { return NameServer(query); });
        // A query each, so that the DNS fakes' threads hold their buffers when the heap is read.
        Strings answers;
        MyDNS::GetIPAddresses(MyDNS::typeA, kApiHost, "127.0.0.1:53", answers, false);
        MyDNS::GetIPAddresses(MyDNS::typeA, kTagHost, "127.0.0.1:5353", answers, false);
    }

    // A provider that behaves again gets the current addresses at once, on the first port.
    void ExpectCleanUpdate(int n) {
        const Addresses now = {"198.51.100.77", "2001:db8:77::1"};
        behaving_ = true;
        public_ = now;
        const bool forced = engine_.forceUpdate;
        Step(n);
        const std::string check = Get("/ipcheck.asp", kCheckHost, false);
        EXPECT_EQ(web_[0]->requests(), (Strings{check, Update(now.v4, now.v6, forced)}));
        EXPECT_EQ(web_[2]->requests(), Strings{Get("/ipcheck.asp", kCheckHost6, false)});
        EXPECT_TRUE(web_[1]->requests().empty() && web_[3]->requests().empty());
        EXPECT_EQ(Json(engine_.response), Json({Id(nextId_ - 1), "Good", now.v4, now.v6}));
        EXPECT_FALSE(engine_.forceUpdate);
    }

  private:
    // What happens between cycles: reloads, moved addresses, servers away, families disabled.
    void Plan(int n) {
        if (n % 100 == 0)  // the logs live on small in-memory file systems
            for (const char* log : {kLog, "/var/log/dododuzod.log"})
                std::ofstream{log};
        engine_.verbose = Roll(plan_, 20) == 0;
        if (Roll(plan_, 6) == 0)
            engine_.forceUpdate = true;
        if (Roll(plan_, 3) == 0)
            engine_.checkCounter = 10;  // the name server is asked in this cycle
        if (Roll(plan_, 400) == 0)
            public_ = kPublic[Roll(plan_, 3)];
        for (int k = 0; k < 6; ++k) {
            if (n == backAt_[k]) {
                SetAway(k, false);
            } else if (n > backAt_[k] && Roll(plan_, k < 4 ? 250 : 1000) == 0) {
                SetAway(k, true);
                backAt_[k] = n + 5 + static_cast<int>(Roll(plan_, k < 4 ? 40 : 100));
            }
        }
    }

    // One cycle as the poll loop makes it; the stored reply and force flag must follow the reply.
    void Step(int n) {
        const MyIPUpdateResponse before = engine_.response;
        {
            std::lock_guard<std::mutex> lock(mu_);
            const bool force = engine_.forceUpdate;
            c_ = {n, force, engine_.ipv4Enabled, engine_.ipv6Enabled, before, before, force};
        }
        engine_.CheckIP(engine_.forceUpdate);
        std::lock_guard<std::mutex> lock(mu_);
        const std::string now = Json(engine_.response);
        replies += engine_.response.responseId != before.responseId;
        if (c_.sure && (now != Json(c_.expected) || engine_.forceUpdate != c_.forceAfter))
            Note("stored " + now + " and force " + std::to_string(engine_.forceUpdate) +
                 ", expected " + Json(c_.expected) + " and " + std::to_string(c_.forceAfter));
        for (int fd : trap_)
            for (int c; (c = accept(fd, nullptr, nullptr)) >= 0; close(c))
                Note("the client connected where a forged resolver reply pointed");
    }

    // Web server `k` refuses connections (its fake is gone), or family `k - 4` is disabled.
    void SetAway(int k, bool away) {
        if (k >= 4) {
            (k == 4 ? engine_.ipv4Enabled : engine_.ipv6Enabled) = !away;
            return;
        }
        const int family = k < 2 ? AF_INET : AF_INET6;
        web_[k].reset();
        if (!away)
            web_[k] = std::make_unique<fakes::TcpFake>(
                family, k % 2 == 0 ? 8245 : 80,
                [this, family](const std::string& request) { return Web(family, request); });
    }

    void Note(const std::string& what) {
        if (++findings <= 20)
            ADD_FAILURE() << "cycle " << c_.number << ": " << what;
    }

    // 0 when the provider behaves, else an index drawn with the given weights.
    size_t Fault(std::initializer_list<double> weights) {
        return behaving_ ? 0 : std::discrete_distribution<size_t>(weights)(rng_);
    }

    // `genuine` cut short after its question (a reply cut before cannot be told from a
    // forgery, and costs the client its time-out), or with the first answer's owner name
    // pointing at itself or beyond the message, or with RDLENGTH or ANCOUNT claiming too
    // much; its addresses stay.
    std::string Malformed(std::string bad, size_t answer) {
        if (Roll(rng_, 5) == 0)
            return bad.substr(0, answer + Roll(rng_, bad.size() - answer + 1));
        bad.resize(std::max(bad.size(), answer + 12));
        const size_t kind = Roll(rng_, 4);
        const size_t at[] = {answer, answer, answer + 10, 6};
        return bad.replace(
            at[kind], 2,
            kind == 0 ? std::string{'\xc0', static_cast<char>(answer)} : std::string(2, '\xff'));
    }

    // `genuine` with a fault: 1 after a forgery (wrong ID, other port, from the trap address, or
    // one byte), 2 malformed, 3 late, 4 only a forgery claiming `forgedAddress`, or nothing.
    std::vector<Datagram> Dns(size_t fault, const std::string& query, const sim::Question& q,
                              const std::string& genuine, const std::string& forgedAddress) {
        Datagram forged =
            fakes::DatagramOf(sim::BuildReply(query, {{q.name, q.type, forgedAddress}}));
        const unsigned how = Roll(rng_, 4);
        forged.bytes[0] = static_cast<char>(forged.bytes[0] ^ (how == 0 ? 0x80 : 0));
        forged.fromOtherPort = how == 1;
        forged.fromAddress = how == 2 ? kTrap : "";
        forged.bytes.resize(how == 3 ? 1 : forged.bytes.size());
        if (fault == 1)
            return {forged, fakes::DatagramOf(genuine)};
        if (fault == 2)
            return {fakes::DatagramOf(Malformed(genuine, q.end))};
        if (fault == 3)
            usleep(1000 * (1 + Roll(rng_, 4)));
        if (fault == 4)
            return std::vector<Datagram>(Roll(rng_, 2), forged);
        return {fakes::DatagramOf(genuine)};
    }

    // The HTTP client's resolver: the provider's hosts are on loopback, forgeries on the trap.
    std::vector<Datagram> Resolve(const std::string& query) {
        std::lock_guard<std::mutex> lock(mu_);
        sim::Question q;
        if (!sim::ParseQuestion(query, q))
            return {};
        Records records;
        if (q.type == 1 && (q.name == kCheckHost || q.name == kApiHost))
            records = {{q.name, 1, "127.0.0.1"}};
        if (q.type == 28 && q.name == kCheckHost6)
            records = {{q.name, 28, "::1"}};
        return Dns(Fault({95496, 2000, 1500, 1000, 4}), query, q, sim::BuildReply(query, records),
                   q.type == 1 ? kTrap : std::string("::ffff:") + kTrap);
    }

    // The provider's name server. Beyond Dns(): 5 random bytes after the question, 6 the
    // address among others, 7 not the address.
    std::vector<Datagram> NameServer(const std::string& query) {
        std::lock_guard<std::mutex> lock(mu_);
        sim::Question q;
        if (!sim::ParseQuestion(query, q) || q.name != kTagHost || (q.type != 1 && q.type != 28)) {
            Note("unexpected name server query: " + testing::PrintToString(query));
            return {};
        }
        const bool a = q.type == 1;
        const std::string mine = a ? public_.v4 : public_.v6;
        const std::string other = a ? "198.51.100.1" : "2001:db8::1";
        const std::string alias = "edge.zelmar.example";
        Records records = {{q.name, q.type, mine}};
        const size_t fault = Fault({61970, 6000, 6000, 4000, 30, 2000, 10000, 10000});
        c_.nameServerMayRequire =
            c_.nameServerMayRequire || fault == 2 || fault == 4 || fault == 5 || fault == 7;
        if (fault == 6)  // behind an alias, after another address
            records = {{q.name, 5, alias}, {alias, q.type, other}, {alias, q.type, mine}};
        if (fault == 7)
            records = Roll(rng_, 2) == 0 ? Records{{q.name, q.type, other}} : Records{};
        const int rcode = fault == 7 && Roll(rng_, 2) == 0 ? sim::rcodeNameError : sim::rcodeOk;
        std::string reply = sim::BuildReply(query, records, rcode);
        if (fault != 5)
            return Dns(fault, query, q, reply, a ? "192.0.2.66" : "2001:db8::66");
        reply.resize(q.end);
        for (unsigned i = Roll(rng_, 200); i > 0; --i)
            reply += static_cast<char>(Roll(rng_, 256));
        return {fakes::DatagramOf(reply)};
    }

    // Checks an update request against what the cycle allows, and picks the reply's body.
    std::string UpdateReply(const std::string& request) {
        ++updates;
        bool known = false;
        // An address as looked up, "" when the lookup failed, "no" for a disabled family.
        for (const std::string& x : c_.on4 ? Strings{public_.v4, ""} : Strings{"no"})
            for (const std::string& y : c_.on6 ? Strings{public_.v6, ""} : Strings{"no"})
                known = known || request == Update(x, y, c_.force);
        if (!known)
            Note("update not as expected: " + testing::PrintToString(request));
        // Unforced, with the stored addresses, and no name server reply that may ask for it.
        const std::string& s4 = c_.stored.updatedIPv4Address;
        const std::string& s6 = c_.stored.updatedIPv6Address;
        if (!c_.force && !c_.nameServerMayRequire && (!c_.on4 || !s4.empty()) &&
            (!c_.on6 || !s6.empty()) &&
            request == Update(c_.on4 ? s4 : "no", c_.on6 ? s6 : "no", false))
            Note("update without a reason: " + testing::PrintToString(request));

        // 0-3 stored, 4 an ID one byte too short, 5 an error page, 6 empty, 7 cut short and noise
        const size_t pick = Fault({52000, 15000, 8000, 3000, 6000, 4000, 2000, 10000});
        const char* const statuses[] = {"Good", "No Change", "Bad Authentication", "Abuse", "Good"};
        MyIPUpdateResponse reply = {pick == 4 ? "S123456789" : Id(nextId_++),
                                    statuses[std::min<size_t>(pick, 4)],
                                    c_.on4 && Fault({49, 1}) == 0 ? public_.v4 : "",
                                    c_.on6 && Fault({49, 1}) == 0 ? public_.v6 : ""};
        c_.sure = pick <= 6;
        c_.expected = pick <= 3 ? reply : c_.stored;
        c_.forceAfter = c_.force && pick > 1;  // "Good" and "No Change" end forcing
        std::string body = pick == 5   ? kErrorPage
                           : pick == 6 ? ""
                                       : Json(reply).substr(0, pick == 7 ? Roll(rng_, 60) : 999);
        for (unsigned i = pick == 7 ? Roll(rng_, 300) : 0; i > 0; --i)
            body += static_cast<char>(' ' + Roll(rng_, 95));
        return body;
    }

    fakes::HttpReply Web(int family, const std::string& request) {
        std::lock_guard<std::mutex> lock(mu_);
        const bool v4 = family == AF_INET;
        const bool update = v4 && request.rfind("GET /nic/clientupdate?", 0) == 0;
        const std::string page = "ip" + (v4 ? public_.v4 : public_.v6);
        std::string body;
        if (update)
            body = UpdateReply(request);
        else if (request == Get("/ipcheck.asp", v4 ? kCheckHost : kCheckHost6, false))
            body = Strings{page, kErrorPage, "ip", " " + page}[Fault({95000, 3500, 1000, 500})];
        else
            Note("unexpected request: " + testing::PrintToString(request));
        bool clean = false;
        fakes::HttpReply reply = Deliver(body == kErrorPage ? kError : "200 OK", body, clean);
        if (update && !clean)
            c_.sure = false;  // the client may take part of the reply, or none of it
        return reply;
    }

    // The response as it is, or 1 late, 2 larger than the client's buffer holds or one byte
    // within it, 3 cut short and closed or reset, 4 with a zero byte in the header, 5 kept open
    // when complete, 6 unframed and kept open (only the time-out ends it). `clean`: a complete
    // answer.
    fakes::HttpReply Deliver(const std::string& status, const std::string& body, bool& clean) {
        const std::string full = Response(status, body, body.size());
        const size_t headerEnd = full.find("\r\n\r\n");
        fakes::HttpReply r = fakes::ReplyOf(full);
        const size_t how = Fault({87995, 2000, 3000, 5000, 1500, 500, 5});
        const size_t total =
            MyHTTP::responseSize - 2 + (Roll(rng_, 2) == 0 ? 0 : Roll(rng_, 20000) + 1);
        clean = how == 0 || how == 1 || how == 5 || (how == 2 && total < MyHTTP::responseSize - 1);
        r.delayMs = how == 1 ? 1 + static_cast<int>(Roll(rng_, 4)) : 0;
        if (how == 2)
            r.bytes = Response(status, body, body.size(), total);
        if (how == 3)
            r.bytes.resize(Roll(rng_, full.size()));
        // A cut in the body is only a fault when reset: a close there ends the body by design.
        r.reset = how == 3 && (Roll(rng_, 2) == 0 || r.bytes.size() > headerEnd);
        if (how == 4)
            r.bytes[1 + Roll(rng_, headerEnd)] = '\0';
        if (how == 6)
            r.bytes = "HTTP/1.1 " + status + "\r\n\r\n" + body;
        r.keepOpen = how == 5 || how == 6;
        return r;
    }

    MyIPUpdate engine_;
    std::mt19937 plan_{kSeed + 1};    // the driver's die
    std::array<int, 6> backAt_ = {};  // the cycle a server or family that is away comes back
    std::array<int, 2> trap_ = {ListenOnTrap(8245), ListenOnTrap(80)};

    // The fakes' handlers run only while the engine waits for them, under `mu_`; the driver
    // changes what follows between cycles, and the lock in Step() hands it over. The mutex is
    // declared before the fakes, so it outlives them.
    std::mutex mu_;
    std::mt19937 rng_{kSeed};
    bool behaving_ = false;
    Addresses public_ = kPublic[0];
    Cycle c_;
    int nextId_ = 1;
    std::array<std::unique_ptr<fakes::TcpFake>, 4> web_;
    std::unique_ptr<fakes::UdpFake> resolver_, nameServer_;
};

int OpenDescriptors() {
    const std::filesystem::directory_iterator fds("/proc/self/fd");
    return static_cast<int>(std::distance(begin(fds), end(fds)));
}

TEST(SoakTest, EngineOutlastsAMisbehavingProvider) {
    const char* env = std::getenv("SOAK_CYCLES");
    const int cycles = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 20000;
    const int warmUp = 100;  // what the C library allocates once: time zone, arenas
    Soak soak;
    ASSERT_TRUE(soak.ok());
    soak.Run(1, warmUp);
    soak.Restore();
    const int fdsBefore = OpenDescriptors();
    const size_t heapBefore = mallinfo2().uordblks;
    const int updatesBefore = soak.updates, repliesBefore = soak.replies;
    const auto start = std::chrono::steady_clock::now();
    soak.Run(warmUp + 1, warmUp + cycles);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    soak.Restore();
    const int fdsAfter = OpenDescriptors();
    const size_t heapAfter = mallinfo2().uordblks;
    std::printf(
        "soak: cycles %d, updates sent %d, replies accepted %d, %.1f s; descriptors %d -> %d; "
        "heap in use %zu -> %zu bytes\n",
        cycles, soak.updates - updatesBefore, soak.replies - repliesBefore, seconds.count(),
        fdsBefore, fdsAfter, heapBefore, heapAfter);
    EXPECT_EQ(fdsAfter, fdsBefore);
#ifndef SOAK_ASAN  // its allocator is not malloc's, and its leak check covers the heap
    EXPECT_LE(heapAfter, heapBefore + kHeapSlack);
#endif
    EXPECT_EQ(soak.findings, 0);
    soak.ExpectCleanUpdate(warmUp + cycles + 1);
}

}  // namespace
