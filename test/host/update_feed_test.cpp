// The updater against a local HTTPS release server with a test certificate and test keys: checks,
// update_install's outcomes, and what is left on disk after each.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "update/soup/soup_fetcher.h"
#include "update/updater.h"
#include "update_support.h"

namespace qvn::update {
namespace {

using test::read_file;
using test::write_file;

// The two builds differ in content and size, so read_file comparisons show which one is installed.
const std::string kOldBuild = "#!/bin/sh\necho old build\n";
// The explicit length keeps the embedded NUL and the bytes after it, where a plain C string would
// end; the literal is split after \x7f so the following E is not read as part of that hex escape.
const std::string kNewBuild = std::string(
    "\x7f"
    "ELF new build\0\x01\xfe",
    18);

// Each test gets a fresh temp dir with two signing keys, a certificate for the local HTTPS server,
// and an app directory holding the old build as the installed program; settings point the updater
// at the server's feed as version 0.2.8 for linux-x86_64.
class UpdateServer : public ::testing::Test {
protected:
    void SetUp() override {
        key = test::make_signing_key(dir, "release");
        other = test::make_signing_key(dir, "other");
        cert = test::make_test_cert(dir);
        server = std::make_unique<test::HttpsServer>(cert);

        std::filesystem::create_directory(dir / "app");
        exe = dir / "app/quorvane";
        write_file(exe, kOldBuild);
        ::chmod(exe.c_str(), 0755);
        // new-build is the file that gets signed, and the server serves the same bytes, so a
        // signature over it matches the download unless a test changes the route.
        write_file(dir / "new-build", kNewBuild);

        settings.endpoint = server->url("/releases/latest.json");
        settings.public_key = key.public_key_setting();
        settings.current_version = "0.2.8";
        settings.target = "linux-x86_64";
        settings.install_path = exe;
        settings.ca_file = cert.cert_path;
    }

    // The feed also lists a windows entry, so the updater must pick the linux-x86_64 one that
    // settings.target names; version, URL and signature are spliced into the JSON text as given.
    void publish(const std::string& version, const std::string& url, const std::string& signature) {
        server->route("/releases/latest.json",
                      {200, R"({"version":")" + version + R"(","pub_date":"2026-12-01T00:00:00Z","platforms":{
                          "windows-x86_64":{"url":"https://127.0.0.1:9/w.exe","signature":"x"},
                          "linux-x86_64":{"url":")" +
                                url + R"(","signature":")" + signature + R"("}}})"});
    }
    // Publishes 0.3.0 with the package served locally and signed by signer; signing with other
    // gives a signature from a key that is not settings.public_key.
    void publish_new_build(const test::SigningKey& signer) {
        server->route("/pkg/quorvane-0.3.0", {200, kNewBuild});
        publish("0.3.0", server->url("/pkg/quorvane-0.3.0"), test::base64(signer.sign(dir / "new-build")));
    }
    // The install directory holds the program and nothing else: no half-written download.
    void expect_untouched() {
        EXPECT_EQ(read_file(exe), kOldBuild) << "the running program was changed";
        // Counts the entries of the app directory; 1 means only the program, so any temporary
        // download must have been removed.
        auto entries = std::distance(std::filesystem::directory_iterator(dir / "app"), {});
        EXPECT_EQ(entries, 1) << "a download was left beside the program";
    }

    test::TempDir dir;
    test::SigningKey key, other;
    test::TestCert cert;
    std::unique_ptr<test::HttpsServer> server;
    std::string exe;
    Settings settings;
};

TEST_F(UpdateServer, NewerVersionIsFoundOnEveryCheck) {
    publish_new_build(key);
    SoupFetcher fetcher(settings.ca_file);
    // Two checks in a row must each find 0.3.0, and each must fetch the feed, as the log of
    // exactly two feed requests shows.
    for (int pass = 0; pass < 2; ++pass) {
        auto found = check_for_update(settings, fetcher);
        ASSERT_TRUE(found.ok()) << found.error();
        ASSERT_TRUE(found.value()) << "pass " << pass << " found nothing";
        EXPECT_EQ(found.value()->version, "0.3.0");
    }
    // Each request is logged as its path and a media type, here application/json for the feed.
    EXPECT_EQ(server->requests(), (std::vector<std::string>(2, "/releases/latest.json application/json")));
    EXPECT_EQ(read_file(exe), kOldBuild) << "checking installs nothing";
}

TEST_F(UpdateServer, SameVersionIsUpToDate) {
    // The package URL is never fetched here, so its signature need not be valid.
    publish("0.2.8", server->url("/pkg/quorvane-0.2.8"), "x");
    SoupFetcher fetcher(settings.ca_file);
    auto found = check_for_update(settings, fetcher);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_FALSE(found.value()) << "the running version is no update";
    auto r = install_update(settings, fetcher);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "ya está al día");
    publish("0.2.7", server->url("/pkg/quorvane-0.2.7"), "x");
    EXPECT_EQ(install_update(settings, fetcher).error(), "ya está al día") << "an older release is no update";
    expect_untouched();
}

// The cases run in order on one fixture, each republishing what it needs; after each one the
// program must still be the old build.
TEST_F(UpdateServer, RefusedDownloadsInstallNothing) {
    struct Case {
        std::string name;
        std::function<void()> publish_release;
        std::string error;
    } cases[] = {
        {"download answered 404",
         [&] { publish("0.3.0", server->url("/pkg/missing"), test::base64(key.sign(dir / "new-build"))); },
         "`Download request failed with status: 404 Not Found`"},
        {"signed by another key", [&] { publish_new_build(other); }, "firma inválida: hecha con otra clave"},
        {"package changed after signing",
         [&] {
             // The signature is made over new-build, then the route is replaced so the served
             // bytes no longer match it.
             publish_new_build(key);
             server->route("/pkg/quorvane-0.3.0", {200, kNewBuild + "tampered"});
         },
         "firma inválida: el contenido no coincide con la firma"},
    };
    for (auto& c : cases) {
        c.publish_release();
        SoupFetcher fetcher(settings.ca_file);
        auto r = install_update(settings, fetcher);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        expect_untouched();
    }
}

TEST_F(UpdateServer, GoodPackageReplacesTheProgram) {
    publish_new_build(key);
    // On a worker thread, as the application runs update_install.
    std::optional<Result<void>> r;
    std::thread worker([&] {
        SoupFetcher fetcher(settings.ca_file);
        r = install_update(settings, fetcher);
    });
    worker.join();
    ASSERT_TRUE(r->ok()) << r->error();
    EXPECT_EQ(read_file(exe), kNewBuild);
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    // 0111 checks the owner, group and other execute bits.
    EXPECT_EQ(st.st_mode & 0111, 0111u) << "the new program is executable";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "app"), {}), 1);
    auto requests = server->requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "/pkg/quorvane-0.3.0 application/octet-stream"),
              requests.end());
}

// Each case copies the base settings and changes one thing, so no case affects another;
// check_for_update and install_update must both fail, and the install error must contain the
// reason.
TEST_F(UpdateServer, UnusableFeedsFailAndInstallNothing) {
    std::string sig = test::base64(key.sign(dir / "new-build"));
    server->route("/pkg/quorvane-0.3.0", {200, kNewBuild});
    // /moved answers 302 toward the plain-HTTP feed URL, so following it would leave HTTPS.
    server->route("/moved", {302, "", server->plain_url("/releases/latest.json")});
    // Truncated JSON serves the malformed-feed case.
    server->route("/broken", {200, "{\"version\": "});
    server->route("/error", {500, ""});
    publish("0.3.0", server->url("/pkg/quorvane-0.3.0"), sig);

    struct Case {
        std::string name;
        std::function<void(Settings&)> change;
        std::string reason;
    } cases[] = {
        {"plain HTTP endpoint", [&](Settings& s) { s.endpoint = server->plain_url("/releases/latest.json"); },
         "solo acepta direcciones HTTPS"},
        {"redirect to plain HTTP", [&](Settings& s) { s.endpoint = server->url("/moved"); }, "fuera de HTTPS"},
        {"certificate not trusted", [](Settings& s) { s.ca_file.clear(); }, "no se pudo descargar"},
        {"nothing listening", [](Settings& s) { s.endpoint = "https://127.0.0.1:1/releases/latest.json"; },
         "no se pudo descargar"},
        {"server error", [&](Settings& s) { s.endpoint = server->url("/error"); }, "respondió 500"},
        {"malformed feed", [&](Settings& s) { s.endpoint = server->url("/broken"); }, "feed de versiones inválido"},
        {"no key configured", [](Settings& s) { s.public_key.clear(); }, "clave pública inválida"},
        {"no endpoint configured", [](Settings& s) { s.endpoint.clear(); }, "no están configuradas"},
    };
    for (auto& c : cases) {
        Settings s = settings;
        c.change(s);
        // The fetcher is built from the changed ca_file, so clearing it leaves the test
        // certificate untrusted.
        SoupFetcher fetcher(s.ca_file);
        EXPECT_FALSE(check_for_update(s, fetcher).ok()) << c.name << ": the check fails too";
        auto r = install_update(s, fetcher);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.name << ": " << r.error();
        expect_untouched();
    }

    // The feed stays on HTTPS while the package URL is plain HTTP.
    publish("0.3.0", server->plain_url("/pkg/quorvane-0.3.0"), sig);
    SoupFetcher fetcher(settings.ca_file);
    EXPECT_NE(install_update(settings, fetcher).error().find("solo acepta direcciones HTTPS"), std::string::npos)
        << "a plain HTTP download is refused";
    expect_untouched();
}

} // namespace
} // namespace qvn::update
