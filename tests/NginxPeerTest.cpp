// The HTTP client against a real web server that keeps its connections alive.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Fakes.h"
#include "MyHTTP.h"
#include "Process.h"
#include "SimDnsReply.h"

namespace {

const char kNginx[] = "/usr/sbin/nginx";
const int kPort = 8245;  // as in the server's configuration
const char kCredentials[] = "alice:5f4dcc3b5aa765d61d8327deb882cf99";
const char kUpdateReply[] =
    R"({"responseId":"7f3c","statusCode":"Good","updatedIPv4Address":"203.0.113.7",)"
    R"("updatedIPv6Address":""})";

// @DIR@ stands for the server's private directory.
const char kConfig[] = R"(daemon off;
master_process off;
error_log @DIR@/error.log;
pid @DIR@/nginx.pid;
events {}
http {
    access_log off;
    client_body_temp_path @DIR@/body;
    proxy_temp_path @DIR@/proxy;
    fastcgi_temp_path @DIR@/fastcgi;
    uwsgi_temp_path @DIR@/uwsgi;
    scgi_temp_path @DIR@/scgi;
    server {
        listen 127.0.0.1:8245;
        listen [::1]:8245;
        location = /ipcheck.asp { default_type text/plain; return 200 "ip203.0.113.7"; }
        location /nic/clientupdate {
            default_type application/json;
            if ($http_authorization != "Basic YWxpY2U6NWY0ZGNjM2I1YWE3NjVkNjFkODMyN2RlYjg4MmNmOTk=") {
                return 401 "badauth";
            }
            return 200 '@REPLY@';
        }
    }
}
)";

std::string Config(const std::string& dir) {
    std::string text = kConfig;
    for (size_t at; (at = text.find("@DIR@")) != std::string::npos;)
        text.replace(at, 5, dir);
    text.replace(text.find("@REPLY@"), 7, kUpdateReply);
    return text;
}

std::vector<fakes::Datagram> Resolve(const std::string& query) {
    sim::Question q;
    if (!sim::ParseQuestion(query, q))
        return {};
    std::vector<sim::Record> answers;
    if (q.name == "checkip.zelmar.example" && q.type == 1)
        answers.push_back({q.name, 1, "127.0.0.1"});
    if (q.name == "checkip6.zelmar.example" && q.type == 28)
        answers.push_back({q.name, 28, "::1"});
    fakes::Datagram d;
    d.bytes = sim::BuildReply(query, answers);
    return {d};
}

class NginxPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(access(kNginx, X_OK), 0) << "scripts/test installs nginx-light";
        ASSERT_TRUE(dns_.ok());
        std::string resolver = "127.0.0.1:" + std::to_string(dns_.port());
        setenv("DODODUZOD_RESOLVER", resolver.c_str(), 1);
        // Long enough never to fire on a loaded machine; a client that waits for
        // the server to close still fails well before nginx's keep-alive ends.
        MyHTTP::timeoutSeconds = 5;

        dir_ = testproc::MakeTempDir();
        ASSERT_TRUE(testproc::WriteFile(dir_ + "/nginx.conf", Config(dir_)));
        nginx_ = std::make_unique<testproc::Child>(std::vector<std::string>{
            kNginx, "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"});
        // The pid file is written once the listening sockets are open.
        ASSERT_TRUE(testproc::WaitUntil(
            [this] { return access((dir_ + "/nginx.pid").c_str(), F_OK) == 0; }, 10000))
            << testproc::ReadFile(dir_ + "/error.log") << nginx_->Err();
    }
    void TearDown() override {
        MyHTTP::timeoutSeconds = 60;
        if (nginx_) {
            nginx_->Signal(SIGQUIT);
            nginx_->Wait(5000);
        }
    }

    fakes::UdpFake dns_{0, Resolve};
    std::string dir_;
    std::unique_ptr<testproc::Child> nginx_;
};

TEST_F(NginxPeerTest, ReturnsTheBodyWhileTheConnectionStaysOpen) {
    struct Case {
        std::string url;
        std::string credentials;
        std::string body;
    } cases[] = {
        {"http://checkip.zelmar.example/ipcheck.asp", "", "ip203.0.113.7"},
        {"http://checkip6.zelmar.example/ipcheck.asp", "", "ip203.0.113.7"},
        {"http://checkip.zelmar.example/nic/clientupdate?location=&myipv4=203.0.113.7&myipv6=no"
         "&uin=1",
         kCredentials, kUpdateReply},
        {"http://checkip.zelmar.example/nic/clientupdate?location=", "", "badauth"},
    };
    for (const Case& c : cases) {
        std::string body, error;
        EXPECT_TRUE(MyHTTP::GetUrl(c.url, kPort, c.credentials, body, error, false))
            << c.url << ": " << error;
        EXPECT_EQ(body, c.body) << c.url;
        EXPECT_EQ(error, "") << c.url;
    }
}

}  // namespace
