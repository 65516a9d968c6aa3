#pragma once
// The stand-in VUD/Nimbus server of tests/support/cloud_server.py, run as a
// child process on 127.0.0.1. Each test sets a plan (see the script) and
// reads back every request the server saw.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fs.hpp"

namespace testsupport {

class StandInServer {
public:
    // With a certificate and key the server speaks TLS.
    explicit StandInServer(const std::string& cert = "", const std::string& key = "") {
        plan_path_ = dir_ / "plan.json";
        log_path_ = dir_ / "requests.jsonl";
        write_file(log_path_, "");
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
        std::string script = std::string(MALVORN_SOURCE_DIR) + "/tests/support/cloud_server.py";
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            if (cert.empty())
                ::execlp("python3", "python3", script.c_str(), plan_path_.c_str(), log_path_.c_str(), nullptr);
            else
                ::execlp("python3", "python3", script.c_str(), plan_path_.c_str(), log_path_.c_str(), cert.c_str(),
                         key.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        std::string port;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') port += c;
        ::close(out[0]);
        if (port.empty()) throw std::runtime_error("stand-in server did not start");
        port_ = std::stoi(port);
    }
    ~StandInServer() {
        ::close(stdin_);
        int st;
        if (::waitpid(pid_, &st, 0) != pid_) ::kill(pid_, SIGKILL);
    }
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    int port() const { return port_; }
    std::string base(const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }

    // Replaces the plan; consumed scripts start over. Forgets earlier requests.
    void plan(nlohmann::json p) {
        p["id"] = ++plan_id_;
        write_file(plan_path_ + ".tmp", p.dump());
        ::rename((plan_path_ + ".tmp").c_str(), plan_path_.c_str());
        write_file(log_path_, "");
    }

    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::string text = read_file(log_path_);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) nl = text.size();
            if (nl > pos) out.push_back(nlohmann::json::parse(text.substr(pos, nl - pos)));
            pos = nl + 1;
        }
        return out;
    }

    // The value of a recorded request's header (lower-case name), or "<none>".
    static std::string header(const nlohmann::json& request, const std::string& name) {
        for (const auto& h : request["headers"])
            if (h[0] == name) return h[1];
        return "<none>";
    }

private:
    TempDir dir_;
    std::string plan_path_, log_path_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
    int plan_id_ = 0;
};

// Tests of one suite share one server; each sets its own plan.
class StandInSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new StandInServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static inline StandInServer* server = nullptr;
};

// A monotonic clock the test moves by hand; copies share the time.
struct FakeClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    void advance(std::chrono::seconds s) { *now += s; }
    std::function<std::chrono::steady_clock::time_point()> fn() const {
        auto p = now;
        return [p] { return *p; };
    }
};

}  // namespace testsupport
