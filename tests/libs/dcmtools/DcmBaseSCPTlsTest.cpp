/*
 * Tests that a DICOM service provider, run on a background thread, opens a TLS port beside its
 * plain port. Each test drives the server with the external openssl and echoscu programs, then
 * checks the log lines the server recorded. Every fixture makes fresh server and client keys with
 * self-signed certificates in a temporary folder. It sets the server to present the server
 * identity and to trust the client certificate. Each test changes one TLS input before start (key,
 * certificate, trusted files, cipher suites, port or key password), and stop ends Run through Stop
 * and joins the thread.
 */
#include "dcmtools/network/DcmBaseSCP.h"
#include "platform/Thread.h"

#include "TestScp.h"

#include "support/RawDicomPeer.h"
#include "support/RunProgram.h"
#include "support/TcpPort.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace {

using dcmtools_testing::TestScp;
using testing::HasSubstr;
using testing_support::runProgram;

// Called title both echoscu commands send with -aec and the title the server is given, so
// associations are accepted.
constexpr const char* ownTitle = "TESTSCP";

// A test server whose TLS parameters the test sets before Run.
class TlsScp : public TestScp {
public:
    // An empty path makes GetPrivateKeyFile return null, which is how tests ask for a server with
    // no key.
    std::string keyFile;
    std::string certificateFile;
    // Handed out by pointer to this member, so whatever a test assigns before start is what the
    // server reads.
    std::list<std::string> trustedFiles;
    std::vector<std::string> cipherSuites;
    // When set, replaces the base class TLS port; one test sets it equal to the plain port.
    std::optional<int> tlsPortOverride;

    using DcmBaseSCP::LoadPrivateKeyPassword;

    const char* GetPrivateKeyFile() const override { return keyFile.empty() ? nullptr : keyFile.c_str(); }
    const char* GetCertificateFile() const override {
        return certificateFile.empty() ? nullptr : certificateFile.c_str();
    }
    const std::list<std::string>* GetTrustedCertificateFiles() const override { return &trustedFiles; }
    // Returns a copy, so the server sees the list as it stands when it asks.
    std::vector<std::string> GetCipherSuites() const override { return cipherSuites; }
    int GetTLSPort() const override { return tlsPortOverride ? *tlsPortOverride : TestScp::GetTLSPort(); }
};

// Key and self-signed certificate made with openssl req in a folder of the
// test; the key is encrypted with password when one is given.
struct Identity {
    std::string key;
    std::string certificate;
};

// Writes name.key and name.pem into dir with a two-day validity and common name corvane-name. A
// failing openssl run only records a non-fatal failure and still returns the paths, so the test
// goes on and fails later on the missing files.
Identity makeIdentity(const testing_support::TempDir& dir, const std::string& name, const std::string& password = "") {
    Identity identity{(dir / (name + ".key")).string(), (dir / (name + ".pem")).string()};
    std::vector<std::string> arguments = {"openssl",
                                          "req",
                                          "-x509",
                                          "-newkey",
                                          "rsa:2048",
                                          "-keyout",
                                          identity.key,
                                          "-out",
                                          identity.certificate,
                                          "-days",
                                          "2",
                                          "-subj",
                                          "/CN=corvane-" + name};
    // With no password, -nodes leaves the key unencrypted; otherwise -passout encrypts it with the
    // given password.
    if (password.empty()) {
        arguments.push_back("-nodes");
    } else {
        arguments.push_back("-passout");
        arguments.push_back("pass:" + password);
    }
    const auto made = runProgram(arguments);
    if (made.exitCode != 0) ADD_FAILURE() << "openssl req failed: " << made.output;
    return identity;
}

class TlsServer : public testing::Test {
protected:
    // Takes two distinct free ports: the first for plain DICOM, the second for TLS.
    TlsServer() : TlsServer(testing_support::freeTcpPorts<2>()) {}

    explicit TlsServer(const std::array<std::uint16_t, 2>& ports) : port_(ports[0]), tlsPort_(ports[1]) {
        // Members are built in declaration order, so dir_ already exists when the identities are
        // written into it.
        server_ = makeIdentity(dir_, "server");
        client_ = makeIdentity(dir_, "client");
        scp_.SetNetworkParameters(ownTitle, true, port_, true, tlsPort_);
        scp_.SetAssociationParameters(10, 16384, true, true, 10, 10);
        scp_.SetBindAddress("127.0.0.1");
        scp_.keyFile = server_.key;
        scp_.certificateFile = server_.certificate;
        // Only the client certificate is trusted, so any other self-signed peer fails
        // verification.
        scp_.trustedFiles = {client_.certificate};
    }

    // Stops in the destructor so a test that ends early on a failed assertion still stops and
    // joins the server thread.
    ~TlsServer() override { stop(); }

    void start() {
        ASSERT_TRUE(thread_.start("test-scp", [this] { scp_.Run(); }));
        // Waits only for the plain port, because several tests expect TLS to be abandoned; tests
        // that need TLS wait for tlsPort_ themselves.
        ASSERT_TRUE(testing_support::waitUntilListening(static_cast<std::uint16_t>(port_)));
    }

    void stop() {
        // A thread that was never started or is already joined makes this a no-op, so calling stop
        // from a test and again from the destructor is harmless.
        if (!thread_.joinable()) return;
        EXPECT_TRUE(scp_.Stop(10000));
        thread_.join();
    }

    testing_support::ProgramResult plainEcho() {
        // The -to, -ta and -td options set echoscu's connection, association and message timeouts.
        return runProgram({"echoscu", "-aet", "SCU", "-aec", ownTitle, "-to", "10", "-ta", "10", "-td", "10",
                           "127.0.0.1", std::to_string(port_)});
    }

    // echoscu over TLS with the client's key and certificate, trusting the
    // server's certificate.
    testing_support::ProgramResult tlsEcho(const Identity& client) {
        // +tls gives echoscu the client key and certificate, and +cf gives it the server
        // certificate to verify against.
        return runProgram({"echoscu", "+tls", client.key, client.certificate, "+cf", server_.certificate, "-aet", "SCU",
                           "-aec", ownTitle, "-to", "10", "-ta", "10", "-td", "10", "127.0.0.1",
                           std::to_string(tlsPort_)});
    }

    // The TLS set-up's lines, in order, at every level.
    std::vector<std::string> tlsLines() const {
        std::vector<std::string> lines;
        for (const auto& line : scp_.lines()) {
            // rfind from position 0 matches only lines that start with the prefix.
            if (line.text.rfind("TLS:", 0) == 0) lines.push_back(line.text);
        }
        return lines;
    }

    // Debug line the server logs when TLS set-up fails and only the plain port is served.
    std::string abandoned() const {
        return "TLS: Secure transport layer not initialized (requests to port " + std::to_string(tlsPort_) +
               " will fail)";
    }

    testing_support::TempDir dir_;
    int port_;
    int tlsPort_;
    Identity server_;
    Identity client_;
    TlsScp scp_;
    platform::Thread thread_;
};

TEST_F(TlsServer, ServesTlsBesideThePlainNetwork) {
    start();
    ASSERT_TRUE(testing_support::waitUntilListening(static_cast<std::uint16_t>(tlsPort_)));

    const auto secure = tlsEcho(client_);
    EXPECT_EQ(secure.exitCode, 0) << secure.output;
    const auto plain = plainEcho();
    EXPECT_EQ(plain.exitCode, 0) << plain.output;
    stop();

    // Expects the set-up order: trusted files first, then the private key, then the certificate,
    // then initialization.
    EXPECT_THAT(tlsLines(), testing::ElementsAre("TLS: Trusted certificate file '" + client_.certificate + "' loaded",
                                                 "TLS: Private TLS key loaded from '" + server_.key + "'",
                                                 "TLS: Certificate loaded from '" + server_.certificate + "'",
                                                 "TLS: Secure transport layer initialized"));
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogDebug, -1, "Association received (secure)"));
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogDebug, -1, "Association received (insecure)"));
    EXPECT_THAT(scp_.reports('A'), testing::ElementsAre(1, 2));
}

// By default a peer must present a certificate the server trusts.
TEST_F(TlsServer, RefusesAClientWithACertificateItDoesNotTrust) {
    start();
    ASSERT_TRUE(testing_support::waitUntilListening(static_cast<std::uint16_t>(tlsPort_)));
    // Self-signed and absent from trustedFiles, so the server's peer check rejects it.
    const Identity stranger = makeIdentity(dir_, "stranger");
    EXPECT_NE(tlsEcho(stranger).exitCode, 0);
    stop();
    EXPECT_THAT(scp_.reports('Q'), testing::IsEmpty());
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogError, 1,
                             "Receiving association request failed (TLS error: certificate verify failed)"));
}

TEST_F(TlsServer, AMissingKeyFileAbandonsTlsAndThePlainNetworkServes) {
    // A path inside the temp folder that is never created.
    scp_.keyFile = (dir_ / "missing.key").string();
    start();
    const auto plain = plainEcho();
    EXPECT_EQ(plain.exitCode, 0) << plain.output;
    // While the plain port answers, nothing is listening on the TLS port.
    EXPECT_FALSE(testing_support::isListening(static_cast<std::uint16_t>(tlsPort_)));
    stop();
    EXPECT_TRUE(
        scp_.hasLine(DcmBaseSCP::LogWarning, -1, "TLS: Unable to load private TLS key from '" + scp_.keyFile + "'"));
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogDebug, -1, abandoned()));
}

TEST_F(TlsServer, EqualPortsSkipTlsSilently) {
    // With both ports the same, TLS is skipped before any TLS line is logged.
    scp_.tlsPortOverride = port_;
    start();
    const auto plain = plainEcho();
    EXPECT_EQ(plain.exitCode, 0) << plain.output;
    stop();
    EXPECT_THAT(tlsLines(), testing::IsEmpty());
}

TEST_F(TlsServer, WithoutKeyOrCertificateTlsIsAbandoned) {
    // Clearing all three shows the fallbacks in order: own certificate as trust, a failed
    // certificate load, then a mismatch reported with both names as {unknown}.
    scp_.keyFile.clear();
    scp_.certificateFile.clear();
    scp_.trustedFiles.clear();
    start();
    EXPECT_EQ(plainEcho().exitCode, 0);
    stop();
    EXPECT_THAT(tlsLines(), testing::ElementsAre(
                                "TLS: No trusted certificate file(s) installed yet, add own certificate",
                                "TLS: Unable to load own certificate file, ignoring",
                                "TLS: Private key '{unknown}' and certificate '{unknown}' do not match", abandoned()));
}

TEST_F(TlsServer, AKeyThatDoesNotMatchTheCertificateAbandonsTls) {
    // The client key paired with the server certificate cannot match.
    scp_.keyFile = client_.key;
    start();
    stop();
    EXPECT_TRUE(scp_.hasLine(
        DcmBaseSCP::LogError, -1,
        "TLS: Private key '" + client_.key + "' and certificate '" + server_.certificate + "' do not match"));
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogDebug, -1, abandoned()));
}

TEST_F(TlsServer, AnUnreadableTrustedFileIsOnlyWarnedAbout) {
    // The unreadable file comes first, and the real certificate after it still loads, so the
    // client handshake succeeds.
    scp_.trustedFiles = {(dir_ / "nowhere.pem").string(), client_.certificate};
    start();
    ASSERT_TRUE(testing_support::waitUntilListening(static_cast<std::uint16_t>(tlsPort_)));
    EXPECT_EQ(tlsEcho(client_).exitCode, 0);
    stop();
    EXPECT_TRUE(scp_.hasLine(
        DcmBaseSCP::LogWarning, -1,
        "TLS: Unable to load trusted certificate file '" + (dir_ / "nowhere.pem").string() + "', ignoring"));
}

// One cipher case: the suites a server lists, how many "Unable to add selected cipher" warnings to
// expect, the expected "Selected cipher suites" trace lines, and whether TLS should come up.
struct SuiteCase {
    const char* name;
    std::vector<std::string> suites;
    int warnings;
    std::vector<std::string> selected;
    bool served;
};

// Makes gtest print a case by its name instead of by raw bytes.
void PrintTo(const SuiteCase& c, std::ostream* os) {
    *os << c.name;
}

// Reuses the TLS fixture, so every parameter gets its own identities, ports and server.
class CipherSuites : public TlsServer, public testing::WithParamInterface<SuiteCase> {};

// Weak suites are refused whatever a server lists; a list whose last suite is
// refused abandons TLS.
TEST_P(CipherSuites, AddsOnlyStrongSuites) {
    const SuiteCase& c = GetParam();
    scp_.cipherSuites = c.suites;
    start();
    // Waits for the TLS port and runs a secure echo only in cases where TLS is expected to come
    // up.
    if (c.served) {
        ASSERT_TRUE(testing_support::waitUntilListening(static_cast<std::uint16_t>(tlsPort_)));
        const auto secure = tlsEcho(client_);
        EXPECT_EQ(secure.exitCode, 0) << secure.output;
    }
    stop();
    const auto warnings = scp_.texts(DcmBaseSCP::LogWarning);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "TLS: Unable to add selected cipher"), c.warnings);
    std::vector<std::string> selected;
    for (const auto& text : scp_.texts(DcmBaseSCP::LogTrace)) {
        if (text.rfind("TLS: Selected cipher suites '", 0) == 0) selected.push_back(text);
    }
    EXPECT_EQ(selected, c.selected);
    // The abandoned line must appear exactly when the case expects TLS not to be served.
    EXPECT_EQ(scp_.hasLine(DcmBaseSCP::LogDebug, -1, abandoned()), !c.served);
}

// Empty list: no warning, no selected line, TLS served. Weak then strong: one warning and a
// selected line naming only the strong suite. A single weak or unknown suite: one warning and TLS
// abandoned.
INSTANTIATE_TEST_SUITE_P(DcmBaseSCP, CipherSuites,
                         testing::Values(SuiteCase{"ProfileOnly", {}, 0, {}, true},
                                         SuiteCase{
                                             "WeakThenStrong",
                                             {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
                                             1,
                                             {"TLS: Selected cipher suites 'TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384'"},
                                             true},
                                         SuiteCase{"LastIsWeak", {"TLS_RSA_WITH_NULL_SHA"}, 1, {}, false},
                                         SuiteCase{"LastIsUnknown", {"TLS_NO_SUCH_SUITE"}, 1, {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An encrypted key's password comes from a file only root can read, and
// appears in no log line.
class KeyPassword : public TlsServer {
protected:
    // Runs after the fixture constructor and swaps in an encrypted key and certificate. It skips
    // unless the effective user is root, because the password file must belong to root.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the password file";
        encrypted_ = makeIdentity(dir_, "encrypted", "s3cret-Passw0rd");
        scp_.keyFile = encrypted_.key;
        scp_.certificateFile = encrypted_.certificate;
        passwordFile_ = (dir_ / "password").string();
        // Writes the password followed by a newline; each test sets the file mode itself with
        // chmod.
        std::ofstream(passwordFile_) << "s3cret-Passw0rd\n";
    }

    void expectNoLineShowsThePassword() const {
        // Checks every recorded line, at every level, for any part of the password.
        for (const auto& line : scp_.lines()) EXPECT_THAT(line.text, testing::Not(HasSubstr("s3cret")));
    }

    Identity encrypted_;
    std::string passwordFile_;
};

TEST_F(KeyPassword, FromAFileOnlyRootCanReadUnlocksTheKey) {
    // Mode 0600 lets only the owner read it, and the owner is root because the process runs as
    // root.
    ASSERT_EQ(::chmod(passwordFile_.c_str(), 0600), 0);
    ASSERT_TRUE(scp_.LoadPrivateKeyPassword(passwordFile_));
    start();
    ASSERT_TRUE(testing_support::waitUntilListening(static_cast<std::uint16_t>(tlsPort_)));
    stop();
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogTrace, -1, "TLS: Private TLS key loaded from '" + encrypted_.key + "'"));
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogDebug, -1, "TLS: Secure transport layer initialized"));
    expectNoLineShowsThePassword();
}

TEST_F(KeyPassword, FromAFileOthersCanReadIsNotUsed) {
    // Mode 0644 lets others read it, so the file is refused, no password is set, and the encrypted
    // key then fails to load.
    ASSERT_EQ(::chmod(passwordFile_.c_str(), 0644), 0);
    EXPECT_FALSE(scp_.LoadPrivateKeyPassword(passwordFile_));
    EXPECT_EQ(scp_.GetPrivateKeyPassword(), nullptr);
    start();
    stop();
    EXPECT_TRUE(scp_.hasLine(DcmBaseSCP::LogWarning, -1,
                             "TLS: Private key password file '" + passwordFile_ +
                                 "' not used (it must belong to root and be readable by root only)"));
    EXPECT_TRUE(
        scp_.hasLine(DcmBaseSCP::LogWarning, -1, "TLS: Unable to load private TLS key from '" + encrypted_.key + "'"));
    expectNoLineShowsThePassword();
}

// A peer that connects to the TLS port and never starts its handshake holds
// neither the other connections nor the stop.
TEST_F(TlsServer, AStalledHandshakeDoesNotHoldTheStop) {
    start();
    ASSERT_TRUE(testing_support::waitUntilListening(static_cast<std::uint16_t>(tlsPort_)));
    // Opens a TCP connection to the TLS port and never sends anything, so the TLS handshake never
    // starts.
    testing_support::RawDicomPeer silent(tlsPort_);
    ASSERT_TRUE(silent.connected());
    // The secure association line shows the server has accepted the silent connection before the
    // plain echo and Stop are tried.
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return scp_.hasLine(DcmBaseSCP::LogDebug, -1, "Association received (secure)"); }));
    EXPECT_EQ(plainEcho().exitCode, 0);
    // Stop must still succeed while the silent peer is connected. The explicit join leaves the
    // thread unjoinable, so the destructor's stop does nothing.
    EXPECT_TRUE(scp_.Stop(5000));
    thread_.join();
}

}  // namespace
