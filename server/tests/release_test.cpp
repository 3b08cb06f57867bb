// Release folders: names and addresses the Launcher accepts, the check's messages,
// loading with the compression cache, and signing.
#include "release/names.h"
#include "common/server_address.h"
#include "release/release.h"
#include "release/signed_manifest.h"
#include "service/commands.h"
#include "test_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <unistd.h>
#include <fstream>
#include <functional>

namespace dvs {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

TEST(Names, Utf8ToGbk)
{
    EXPECT_EQ(Utf8ToGbk("bin\\a.dat"), "bin\\a.dat");
    EXPECT_EQ(Utf8ToGbk("中文"), "\xD6\xD0\xCE\xC4");
    EXPECT_EQ(Utf8ToGbk("\xF0\x9F\x98\x80"), std::nullopt) << "emoji has no GBK form";
    EXPECT_EQ(Utf8ToGbk("\xC3\x28"), std::nullopt) << "invalid UTF-8";
}

TEST(Names, UnsafeNames)
{
    const std::string slashTrail = "\x81\x5C";  // a GBK character whose second byte is '\'
    struct Case {
        std::string name;
        bool safe;
    } cases[] = {
        {"Launcher.exe", true},
        {"bin\\game.dat", true},
        {"bin/game.dat", true},
        {"\xD6\xD0\xCE\xC4.dat", true},
        {slashTrail + "..", true},  // the trail byte is no separator
        {std::string(62, 'a'), true},
        {std::string(63, 'a'), false},
        {"", false},
        {"\\Windows\\x.dll", false},
        {"/etc/x", false},
        {"\\\\server\\share\\x", false},
        {"C:x.dll", false},
        {"bin\\a.dat:stream", false},
        {"..\\x.dll", false},
        {"bin\\..\\..\\x", false},
        {"...\\x", false},
        {". \\x", false},
        {".", false},
        {"bin\\\\x", false},
        {"bin\\", false},
        {"CON", false},
        {"con.txt", false},
        {"bin\\COM1.dat", false},
        {"LPT9", false},
        {"NUL .txt", false},
        {"a\x01" "b", false},
        {"a\tb", false},
        {"a|b", false},
        {"a*b", false},
        {"COM10", true},
        {"CONSOLE.dat", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(UnsafeNameReason(c.name).empty(), c.safe) << "\"" << c.name << "\": " << UnsafeNameReason(c.name);
}

TEST(Names, ServerAddresses)
{
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"10.0.0.1:8080", true},     {"254.255.255.255:65535", true}, {"1.2.3.4:1", true},
        {"10.0.0.1", false},         {"10.0.0.1:", false},            {"10.0.0.1:abc", false},
        {"10.0.0.1:0", false},       {"10.0.0.1:65536", false},       {"10.0.0.1:80:90", false},
        {"10.0.0:80", false},        {"10.0.0.256:80", false},        {"example.com:80", false},
        {"", false},                 {"1.2.3.4:99999999999999", false},
        // The Launcher reads the host with inet_addr: a leading zero means octal, "0x"
        // hexadecimal, and 255.255.255.255 is its answer for "no address".
        {"010.000.000.001:18920", false}, {"10.0.0.010:80", false},   {"1.2.3.08:80", false},
        {"0x0a.0.0.1:80", false},    {"255.255.255.255:65535", false}, {"0010.0.0.1:80", false},
        {"001.002.003.007:18920", true}, {"10.00.0.1:80", true},      {"0.0.0.0:1", true},
        // and the port with atoi: decimal whatever the zeros, but nothing else around it.
        {"1.2.3.4:080", true},       {"1.2.3.4:00018920", true},      {"1.2.3.4:+80", false},
        {"1.2.3.4: 80", false},      {" 1.2.3.4:80", false},          {"1.2.3.4:80 ", false},
        {"1.2.3.4:18920" + std::string(10, '0'), false},  // 23 characters at most
    };
    for (const Case &c : cases)
        EXPECT_EQ(ServerAddressProblem(c.text.data(), c.text.size()) == nullptr, c.valid) << c.text;
}

class ReleaseFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = test::TempFolder("release");
        fs::create_directories(folder_ / "files");
        std::ofstream(folder_ / "files" / "Launcher.exe") << "launcher bytes";
        std::ofstream(folder_ / "files" / "a.dat") << std::string(5000, 'a');
        std::ofstream(folder_ / "runtime.exe") << "runtime";
        fs::create_directory_symlink("/etc", folder_ / "etc-link");
        fs::create_symlink("/etc/passwd", folder_ / "passwd-link");
        fs::create_symlink("a.dat", folder_ / "files" / "inner-link");
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::vector<std::string> Check(const std::string &manifest)
    {
        std::ofstream(folder_ / kManifestName) << manifest;
        std::vector<std::string> problems;
        ReadManifest(folder_, problems);
        return problems;
    }

    fs::path folder_;
};

const std::string kAddresses = "addresses = [\"10.0.0.1:18920\", \"10.0.0.2:18920\", \"10.0.0.3:18920\", \"10.0.0.4:1\"]\n";

std::string Launch(int slot, const std::string &name, const std::string &source = "files/a.dat")
{
    return "[[launch]]\nslot = " + std::to_string(slot) + "\nname = '" + name + "'\nsource = '" + source + "'\n";
}

const std::string kSlot0 = Launch(0, "Launcher.exe", "files/Launcher.exe");

TEST_F(ReleaseFolder, GoodManifestHasNoProblems)
{
    EXPECT_TRUE(Check(kAddresses + kSlot0 + Launch(1, "bin\\a.dat") + Launch(29, "中文\\b.dat") +
                      Launch(2, std::string(22, 'n') + "中文中文中文中文中文中文中文中文中文中文") +  // 62 bytes in GBK
                      Launch(3, "c.dat", "files/inner-link") + Launch(4, "d.dat", "files/../runtime.exe") +
                      "[[solo]]\nid = 129\nsource = 'runtime.exe'\n")
                    .empty());
}

TEST_F(ReleaseFolder, EachProblemGetsOneMessage)
{
    struct Case {
        std::string manifest;
        std::string message;
    } cases[] = {
        {"addresses = [", "cannot be read"},
        // TOML is UTF-8; toml11 3.7 reads past its buffer on a literal string that is not.
        {kAddresses + kSlot0 + Launch(1, "a.dat") + "[[solo]]\nid = 129\nsource = 'runtime\xC1.exe'\n",
         "manifest.toml: not UTF-8 (byte"},
        {"id = '''\xED\xA0\x80'''\n" + kAddresses + kSlot0, "not UTF-8"},
        {kSlot0, "addresses must be a list"},
        {"addresses = [\"10.0.0.1:1\"]\n" + kSlot0, "holds 1 entries, not 4"},
        {"addresses = [\"10.0.0.1:1\", \"10.0.0.1:1\", \"10.0.0.1:1\", \"host.example:1\"]\n" + kSlot0,
         "address \"host.example:1\" is no dotted IPv4 address"},
        {"addresses = [\"10.0.0.1:1\", \"10.0.0.1:1\", \"010.0.0.1:1\", \"10.0.0.1:1\"]\n" + kSlot0,
         "address \"010.0.0.1:1\" has a number with a leading zero, which the Launcher reads as octal"},
        {kAddresses, "no [[launch]] entries"},
        {kAddresses + Launch(1, "a.dat"), "no launch slot 0"},
        {kAddresses + kSlot0 + Launch(30, "a.dat"), "launch slot 30: slots go from 0 to 29"},
        {kAddresses + kSlot0 + Launch(0, "Launcher.exe"), "launch slot 0 is repeated"},
        {kAddresses + Launch(0, "Game.exe", "files/Launcher.exe"), "must be Launcher.exe"},
        {kAddresses + kSlot0 + Launch(1, "bin\\A.dat") + Launch(2, "BIN/a.dat"), "is used by another slot"},
        // The Launcher's own files, in any capitalisation, are no launch files.
        {kAddresses + kSlot0 + Launch(1, "LAUNCHER.EXE"), "is the Launcher itself (slot 0 only)"},
        {kAddresses + kSlot0 + Launch(1, "launcher.INI"), "launch slot 1 name \"launcher.INI\" is the Launcher's settings file"},
        {kAddresses + kSlot0 + Launch(1, "Log\\x.log"), "is the Launcher's log folder"},
        {kAddresses + kSlot0 + Launch(1, "Uninstall.dat"), "is the uninstaller's manifest"},
        {kAddresses + kSlot0 + Launch(1, "bin\\game.dat.~SAVE"), "is a temporary name of the Launcher's"},
        {kAddresses + kSlot0 + Launch(1, "Launcher.exe.tmp"), "is the name a new Launcher waits under"},
        {kAddresses + kSlot0 + Launch(1, "a.dat", "files/missing.dat"), "files/missing.dat is missing"},
        // A source resolves inside the release folder, symbolic links included.
        {kAddresses + kSlot0 + Launch(1, "a.dat", "../../../../../../../../etc/passwd"), "is outside the release folder"},
        {kAddresses + kSlot0 + Launch(1, "a.dat", "/etc/passwd"), "launch slot 1 source /etc/passwd is outside the release folder"},
        {kAddresses + kSlot0 + Launch(1, "a.dat", "etc-link/passwd"), "is outside the release folder"},
        {kAddresses + kSlot0 + Launch(1, "a.dat", "passwd-link"), "is outside the release folder"},
        {kAddresses + kSlot0 + "[[solo]]\nid = 129\nsource = 'passwd-link'\n", "solo 129 source"},
        {kAddresses + kSlot0 + Launch(1, "..\\a.dat"), "launch slot 1 name \"..\\a.dat\" is unsafe"},
        {kAddresses + kSlot0 + Launch(1, "C:\\a.dat"), "is unsafe: it holds a colon"},
        {kAddresses + kSlot0 + Launch(1, std::string(63, 'n')), "63 bytes in GBK"},
        {kAddresses + kSlot0 + Launch(1, "\xF0\x9F\x98\x80.dat"), "not representable in GBK"},
        {kAddresses + kSlot0 + "[[launch]]\nslot = 'one'\nsource = 'a'\n", "launch entry 2: needs slot"},
        {kAddresses + kSlot0 + "[[solo]]\nid = 131\nsource = 'runtime.exe'\n", "solo 131: the Launcher asks only"},
        {kAddresses + kSlot0 + "[[solo]]\nid = 129\nsource = 'runtime.exe'\n[[solo]]\nid = 129\nsource = 'runtime.exe'\n",
         "solo 129 is repeated"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> problems = Check(c.manifest);
        ASSERT_EQ(problems.size(), 1u) << c.message << "\n" << ::testing::PrintToString(problems);
        EXPECT_NE(problems[0].find(c.message), std::string::npos) << problems[0];
    }
}

Bytes Inflate(const Bytes &message, uint32_t *crc = nullptr)
{
    uint32_t comp, orig;
    std::memcpy(&comp, message.data() + 4, 4);
    std::memcpy(&orig, message.data() + 8, 4);
    if (crc)
        std::memcpy(crc, message.data() + 12, 4);
    Bytes data(orig);
    uLongf produced = orig;
    EXPECT_EQ(comp, message.size() - 80);
    EXPECT_EQ(uncompress(data.data(), &produced, message.data() + 80, comp), Z_OK);
    return data;
}

// The stream of a file kept only in its cache file, as the server sends it.
Bytes CachedStream(const ServedFile &file)
{
    Bytes stream(file.streamSize);
    EXPECT_EQ(pread(file.cached.Get(), stream.data(), stream.size(), 0), static_cast<ssize_t>(stream.size()));
    return stream;
}

TEST_F(ReleaseFolder, LoadCompressesOnceAndKeepsTheCache)
{
    Bytes noise(300 * 1024);  // compresses to more than is kept in memory
    uint32_t state = 1;
    for (auto &byte : noise)
        byte = static_cast<uint8_t>((state = state * 1103515245 + 12345) >> 16);
    std::ofstream(folder_ / "files" / "big.dat", std::ios::binary)
        .write(reinterpret_cast<const char *>(noise.data()), static_cast<long>(noise.size()));
    Check(kAddresses + kSlot0 + Launch(1, "bin\\a.dat") + Launch(2, "big.dat", "files/big.dat") +
          "[[solo]]\nid = 130\nsource = 'runtime.exe'\n");
    fs::path cache = folder_ / "cache";
    std::vector<std::string> problems;
    LoadStats first, second, third;
    auto release = LoadRelease(folder_, cache, problems, &first);
    ASSERT_TRUE(release) << ::testing::PrintToString(problems);
    EXPECT_EQ(first.compressed, 4);
    EXPECT_EQ(first.fromCache, 0);

    const ServedFile &big = release->launch[2];
    EXPECT_FALSE(big.StreamInMemory());
    EXPECT_EQ(big.message.size(), 80u) << "only the header in memory";
    const Bytes bigStream = CachedStream(big);
    Bytes message = big.message;
    message.insert(message.end(), bigStream.begin(), bigStream.end());
    EXPECT_EQ(Inflate(message), noise);

    const ServedFile &file = release->launch[1];
    EXPECT_EQ(file.slot, 1u);
    uint32_t crc = 0;
    Bytes data = Inflate(file.message, &crc);
    EXPECT_EQ(data, Bytes(5000, 'a'));
    EXPECT_EQ(crc, crc32(0, data.data(), static_cast<uInt>(data.size())));
    EXPECT_EQ(file.md5, test::Md5Of(data));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(file.message.data() + 16)), "bin\\a.dat");
    EXPECT_LT(file.message.size(), 80u + 100u) << "best compression of 5000 equal bytes";
    const ServedFile &solo = release->solo.at(130);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(solo.message.data() + 16)), "simhei.ttf");
    EXPECT_EQ(Inflate(solo.message), Bytes({'r', 'u', 'n', 't', 'i', 'm', 'e'}));

    auto again = LoadRelease(folder_, cache, problems, &second);
    ASSERT_TRUE(again);
    EXPECT_EQ(second.compressed, 0);
    EXPECT_EQ(second.fromCache, 4);
    EXPECT_EQ(again->launch[1].message, file.message);
    EXPECT_EQ(again->launch[2].message, big.message);
    EXPECT_EQ(CachedStream(again->launch[2]), bigStream);

    // A damaged cache entry is noticed and made anew, never served.
    for (const auto &entry : fs::directory_iterator(cache)) {
        if (fs::file_size(entry.path()) < 40)
            std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << "not zlib";
        else if (fs::file_size(entry.path()) > 1000)
            fs::resize_file(entry.path(), fs::file_size(entry.path()) - 1);
    }
    auto repaired = LoadRelease(folder_, cache, problems, &third);
    ASSERT_TRUE(repaired);
    EXPECT_EQ(third.compressed, 4);
    EXPECT_EQ(Inflate(repaired->launch[0].message), Bytes({'l', 'a', 'u', 'n', 'c', 'h', 'e', 'r', ' ', 'b', 'y', 't', 'e', 's'}));
    EXPECT_EQ(CachedStream(repaired->launch[2]), bigStream);
}

TEST_F(ReleaseFolder, CheckCommandPrintsEveryProblem)
{
    Check(kAddresses + Launch(1, "..\\x") + Launch(1, "a.dat") + Launch(2, "b.dat", "nothing"));  // no slot 0
    auto [status, output] = test::RunTool({"check", folder_.string()});
    EXPECT_EQ(status, 1);
    for (const char *expected : {"is unsafe", "repeated", "nothing is missing", "no launch slot 0", "4 problems"})
        EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
}

Bytes FromHex(const std::string &hex)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

Bytes Der(uint8_t tag, const Bytes &content)
{
    Bytes der{tag, static_cast<uint8_t>(content.size())};
    der.insert(der.end(), content.begin(), content.end());
    return der;
}

Bytes Concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// RFC 6979, A.2.5: the P-256 key and its SHA-256 signature of "sample".
TEST(Signing, KnownVectorVerifiesThroughBothSignatureForms)
{
    PublicPoint point;
    Bytes xy = FromHex("60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
                       "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
    std::copy(xy.begin(), xy.end(), point.begin());
    const Bytes r = FromHex("EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716");
    const Bytes s = FromHex("F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8");
    Signature raw;
    std::copy(r.begin(), r.end(), raw.begin());
    std::copy(s.begin(), s.end(), raw.begin() + 32);

    std::optional<SigningKey> key = PublicKeyFromPoint(point);
    ASSERT_TRUE(key);
    EXPECT_EQ(Hex(key->id), "d6c23e2744a840cb");  // sha256sum of X and Y, cut to 8 bytes
    // Both numbers have the high bit set: DER puts a zero byte before each.
    const Bytes der = Der(0x30, Concat(Der(0x02, Concat({0}, r)), Der(0x02, Concat({0}, s))));
    EXPECT_EQ(SignatureToDer(raw), der);
    EXPECT_EQ(SignatureFromDer(der), raw);
    EXPECT_TRUE(VerifyBytes(*key, Bytes{'s', 'a', 'm', 'p', 'l', 'e'}, raw));
    EXPECT_FALSE(VerifyBytes(*key, Bytes{'t', 'e', 's', 't'}, raw));
}

TEST(Signing, OnlyCanonicalDerSignaturesAreRead)
{
    const Bytes r31(31, 0x11), s32(32, 0x22), high(32, 0x80);
    auto sequence = [](const Bytes &r, const Bytes &s) { return Der(0x30, Concat(Der(0x02, r), Der(0x02, s))); };
    auto raw = [](const Bytes &r, const Bytes &s) {
        Signature signature{};
        std::copy(r.begin(), r.end(), signature.begin() + 32 - static_cast<long>(r.size()));
        std::copy(s.begin(), s.end(), signature.begin() + 64 - static_cast<long>(s.size()));
        return signature;
    };
    const Bytes whole = sequence(r31, s32);
    struct Case {
        const char *what;
        Bytes der;
        std::optional<Signature> expected;
    } cases[] = {
        {"31-byte r, padded in front", sequence(r31, s32), raw(r31, s32)},
        {"one-byte s", sequence(s32, {0x01}), raw(s32, {0x01})},
        {"zero byte before a high bit", sequence(Concat({0}, high), s32), raw(high, s32)},
        {"zero byte not needed", sequence(Concat({0}, r31), s32), std::nullopt},
        {"negative r", sequence(high, s32), std::nullopt},
        {"r of 2^256", sequence(Concat({1}, Bytes(32, 0)), s32), std::nullopt},
        {"long-form length", Concat({0x30, 0x81, 0x43}, Concat(Der(0x02, r31), Der(0x02, s32))), std::nullopt},
        {"a byte after it", Concat(whole, {0}), std::nullopt},
        {"cut short", Bytes(whole.begin(), whole.end() - 1), std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SignatureFromDer(c.der), c.expected) << c.what;
}

// A key pair made by keygen; its private and public halves.
std::pair<SigningKey, SigningKey> MadeKeys(const std::string &name)
{
    fs::path key = test::MakeKeyPair(name);
    std::string error;
    std::optional<SigningKey> privateKey = ReadPrivateKey(key.string() + ".key", error);
    std::optional<SigningKey> publicKey = ReadPublicKey(key.string() + ".pub", error);
    EXPECT_TRUE(privateKey && publicKey) << error;
    EXPECT_EQ(privateKey->id, publicKey->id);
    return {*privateKey, *publicKey};
}

// An r or s below 2^248 (1 in 256 each) has a shorter DER integer and a zero byte in front
// in r||s: signing goes on until both have turned up.
TEST(Signing, ShortNumbersArePaddedAndStillVerify)
{
    auto [privateKey, publicKey] = MadeKeys("short");
    bool shortR = false, shortS = false;
    for (uint32_t i = 0; i < 20000 && !(shortR && shortS); ++i) {
        const Bytes message{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)};
        std::optional<Signature> signature = SignBytes(privateKey, message);
        ASSERT_TRUE(signature);
        bool r = (*signature)[0] == 0, s = (*signature)[32] == 0;
        if (!r && !s)
            continue;
        Bytes der = SignatureToDer(*signature);
        ASSERT_GE(der.size(), 8u);
        if (r) {
            EXPECT_LE(der[3], 32) << "r's DER integer is short";
        }
        EXPECT_EQ(SignatureFromDer(der), signature);
        EXPECT_TRUE(VerifyBytes(publicKey, message, *signature)) << i;
        shortR |= r;
        shortS |= s;
    }
    EXPECT_TRUE(shortR && shortS);
}

fs::path SignedSample(const fs::path &key, const std::string &name)
{
    return test::SignedCopy(DVS_SAMPLE_RELEASE, key, name);
}

// One flipped bit anywhere in signed-manifest.bin (manifest, count, key identifier,
// signature) or in the public key, and nothing verifies.
TEST(Signing, OneFlippedBitIsRefused)
{
    const std::string op = test::MakeKeyPair("flip").string();
    std::string error;
    std::optional<SigningKey> key = ReadPublicKey(op + ".pub", error);
    ASSERT_TRUE(key) << error;
    const Bytes body = test::ReadFileBytes(SignedSample(op + ".key", "flip") / SIGNED_MANIFEST_FILE);
    SignedManifest intact;
    ASSERT_EQ(ParseSignedManifest(body, intact), nullptr);
    ASSERT_EQ(VerifySignatures(intact, {*key}).verified.size(), 1u);

    for (size_t bit = 0; bit < body.size() * 8; ++bit) {
        Bytes flipped = body;
        flipped[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        SignedManifest parsed;
        if (ParseSignedManifest(flipped, parsed) == nullptr) {
            EXPECT_TRUE(VerifySignatures(parsed, {*key}).verified.empty()) << "bit " << bit;
        }
    }
    std::optional<PublicPoint> point = PublicPointOf(*key);
    ASSERT_TRUE(point);
    EXPECT_EQ(PublicKeyFromPoint(*point)->id, key->id);
    for (size_t bit = 0; bit < point->size() * 8; ++bit) {
        PublicPoint flipped = *point;
        flipped[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        if (std::optional<SigningKey> other = PublicKeyFromPoint(flipped)) {
            EXPECT_FALSE(VerifyBytes(*other, intact.manifestBytes, intact.signatures[0].signature)) << "bit " << bit;
        }
    }
}

TEST(Signing, KeygenWritesAPrivateFileAndNeverOverwrites)
{
    fs::path folder = test::TempFolder("keygen");
    std::string name = (folder / "op").string();
    auto [status, output] = test::RunTool({"keygen", "--out", name});
    ASSERT_EQ(status, 0);
    struct stat info;
    ASSERT_EQ(stat((name + ".key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const Bytes key = test::ReadFileBytes(name + ".key");
    EXPECT_EQ(std::string(key.begin(), key.begin() + 27), "-----BEGIN PRIVATE KEY-----");
    const Bytes pub = test::ReadFileBytes(name + ".pub");
    EXPECT_EQ(std::string(pub.begin(), pub.begin() + 26), "-----BEGIN PUBLIC KEY-----");
    EXPECT_NE(output.find("key id "), std::string::npos);

    fs::remove(name + ".key");  // one of the two is enough to refuse
    EXPECT_EQ(test::RunTool({"keygen", "--out", name}).first, 1);
    EXPECT_FALSE(fs::exists(name + ".key"));
    EXPECT_EQ(test::ReadFileBytes(name + ".pub"), pub);
}

// Signatures add up per key on an unchanged manifest, up to four; a changed one starts anew.
TEST(Signing, SignAddsKeysUntilTheManifestChanges)
{
    std::map<std::string, std::string> keys;
    for (const char *name : {"a", "b", "c", "d", "e"})
        keys[name] = test::MakeKeyPair(name).string();
    fs::path folder = SignedSample(keys["a"] + ".key", "sign");
    auto sign = [&](const char *name) { return test::RunTool({"sign", folder.string(), "--key", keys[name] + ".key"}); };
    auto signers = [&] {
        SignedManifest parsed;
        EXPECT_EQ(ParseSignedManifest(test::ReadFileBytes(folder / SIGNED_MANIFEST_FILE), parsed), nullptr);
        return parsed.signatures.size();
    };
    fs::permissions(keys["b"] + ".key", fs::perms::group_read, fs::perm_options::add);
    auto [second, readable] = sign("b");
    EXPECT_EQ(second, 0);
    EXPECT_NE(readable.find("can be read by others than its owner"), std::string::npos) << readable;
    EXPECT_EQ(signers(), 2u);
    auto [again, output] = sign("a");
    EXPECT_NE(output.find("earlier signature of key"), std::string::npos) << output;
    EXPECT_EQ(signers(), 2u);
    EXPECT_EQ(sign("c").first, 0);
    EXPECT_EQ(sign("d").first, 0);
    auto [fifth, refused] = sign("e");
    EXPECT_EQ(fifth, 1);
    EXPECT_NE(refused.find("at most 4 signatures"), std::string::npos) << refused;
    EXPECT_EQ(signers(), 4u);
    for (const char *name : {"a", "d"}) {
        auto [status, check] = test::RunTool({"check", folder.string(), "--key", keys[name] + ".pub"});
        EXPECT_EQ(status, 0) << check;
    }

    std::ofstream(folder / "files" / "bin" / "game.dat", std::ios::app) << "more";
    auto [changed, anew] = sign("e");
    EXPECT_EQ(changed, 0);
    EXPECT_NE(anew.find("changed since it was signed"), std::string::npos) << anew;
    EXPECT_NE(anew.find("warning: number 7 is the one signed before"), std::string::npos) << anew;
    EXPECT_EQ(signers(), 1u);
}

// What check says of a signed release, one row per finding, with the key it is given.
TEST(Signing, CheckNamesEachProblemOfASignedRelease)
{
    const fs::path key = test::MakeKeyPair("op");
    const std::string op = key.string() + ".pub", other = test::MakeKeyPair("other").string() + ".pub";
    fs::path folder = SignedSample(key.string() + ".key", "check");
    const fs::path signedFile = folder / SIGNED_MANIFEST_FILE, game = folder / "files" / "bin" / "game.dat";
    const Bytes signedBytes = test::ReadFileBytes(signedFile), gameBytes = test::ReadFileBytes(game);
    const Bytes manifest = test::ReadFileBytes(folder / kManifestName);
    auto write = [](const fs::path &path, const Bytes &bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(bytes.data()),
                                                                      static_cast<long>(bytes.size()));
    };
    Bytes badSignature = signedBytes;
    badSignature[badSignature.size() - 1] ^= 1;
    std::string text(manifest.begin(), manifest.end());
    std::string noNumber = text, moved = text;
    noNumber.erase(noNumber.find("number = 7"), 10);
    moved.replace(moved.find("127.0.0.1:18920"), 15, "10.0.0.9:18920");

    const fs::path config = folder.parent_path() / (folder.filename().string() + ".toml");
    std::ofstream(config) << "[signing]\npublic_keys = [\"" << other << "\", \"" << op << "\"]\n";
    const std::vector<std::string> withConfig{"--config", config.string()};
    struct Case {
        const char *what;
        std::function<void()> change;
        std::vector<std::string> keyFiles;
        std::string expected;  // the one problem, or the summary of a fit release
        std::vector<std::string> options = {};
    } cases[] = {
        {"intact", [] {}, {op}, "verified with key"},
        {"intact, keys from the config", [] {}, {}, "verified with key", withConfig},
        {"unsigned, keys from the config", [&] { fs::remove(signedFile); }, {}, "unsigned: no", withConfig},
        {"intact, no key given", [] {}, {}, "not verified: no public keys configured"},
        {"unsigned, no key given", [&] { fs::remove(signedFile); }, {}, "unsigned (Launchers built with a public key"},
        {"unsigned", [&] { fs::remove(signedFile); }, {op}, "unsigned: no signed-manifest.bin"},
        {"another key", [] {}, {other}, "not signed by any configured key"},
        {"signature does not verify", [&] { write(signedFile, badSignature); }, {op}, "does not verify"},
        {"file changed after signing", [&] { write(game, Concat(gameBytes, {'!'})); }, {op},
         "launch slot 1 (bin\\game.dat) changed after signing"},
        {"file changed, no key given", [&] { write(game, Concat(gameBytes, {'!'})); }, {},
         "launch slot 1 (bin\\game.dat) changed after signing"},
        {"number missing", [&] { std::ofstream(folder / kManifestName) << noNumber; }, {op},
         "number missing in manifest.toml; the signed manifest has 7"},
        {"address moved", [&] { std::ofstream(folder / kManifestName) << moved; }, {op},
         "address 0 \"10.0.0.9:18920\", but the signed manifest has \"127.0.0.1:18920\""},
        {"malformed", [&] { write(signedFile, Bytes(signedBytes.begin(), signedBytes.end() - 1)); }, {},
         "signed-manifest.bin is malformed"},
    };
    for (const Case &c : cases) {
        write(signedFile, signedBytes);
        write(game, gameBytes);
        write(folder / kManifestName, manifest);
        c.change();
        std::vector<std::string> arguments{"check", folder.string()};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        for (const std::string &key : c.keyFiles)
            arguments.insert(arguments.end(), {"--key", key});
        auto [status, output] = test::RunTool(arguments);
        bool fit = output.find("fit to serve") != std::string::npos;
        EXPECT_EQ(status, fit ? 0 : 1) << c.what;
        EXPECT_TRUE(fit || output.find("release " + folder.string() + ": 1 problem\n") != std::string::npos)
            << c.what << "\n" << output;
        EXPECT_NE(output.find(c.expected), std::string::npos) << c.what << "\n" << output;
    }
}

}  // namespace
}  // namespace dvs
