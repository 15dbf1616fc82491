// The S3 client's pure parts: s3:// locations, canonical request URLs,
// where credentials, region and endpoint come from, the XML reader, and
// the digests of a file's parts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "s3/digests.hpp"
#include "s3/lease.hpp"
#include "s3/request_url.hpp"
#include "s3/s3_location.hpp"
#include "s3/s3_xml.hpp"
#include "s3/store_config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirrowpine_manifest::tool::s3;

// Each refused URL breaks one rule of an otherwise acceptable shape, so a parser that drops a
// check fails under that URL's trace. The two length cases sit just outside S3's bounds for bucket
// names, 3 to 63 characters: "ab" has 2, the run of 'a' has 64.
TEST(S3Location, ParsesBucketAndPrefixAndRefusesOddOnes) {
  struct Case {
    std::string url;
    // An empty optional means the URL must be refused. A prefix that is not empty is expected with
    // one trailing slash whether or not the URL had it ("dist" gives "dist/", "a/b/" stays), while
    // an empty prefix stays empty, so a key can be appended directly.
    std::optional<std::pair<std::string, std::string>> expected;  // bucket, prefix
  };
  // User info and a port are refused although a general URL parser would take them, because the
  // authority here is a bucket name and nothing else. The query and fragment cases likewise stop
  // '?' and '#' from becoming part of a prefix unnoticed. Spaces and UTF-8 bytes are accepted as
  // they are, since encoding happens later, when the request URL is built.
  const std::vector<Case> cases = {
      {"s3://bucket", {{"bucket", ""}}},
      {"s3://bucket/", {{"bucket", ""}}},
      {"s3://my.bucket-1/dist", {{"my.bucket-1", "dist/"}}},
      {"s3://bucket/a/b/", {{"bucket", "a/b/"}}},
      {"s3://bucket/a b/\xc3\xa9", {{"bucket", "a b/\xc3\xa9/"}}},
      {"http://bucket/a", std::nullopt},
      {"s3://", std::nullopt},
      {"s3://ab", std::nullopt},                              // too short
      {"s3://" + std::string(64, 'a'), std::nullopt},         // too long
      {"s3://Bucket/a", std::nullopt},                        // uppercase
      {"s3://bucket_1/a", std::nullopt},
      {"s3://-bucket/a", std::nullopt},
      {"s3://bucket-/a", std::nullopt},
      {"s3://my..bucket/a", std::nullopt},
      {"s3://192.168.1.1/a", std::nullopt},
      {"s3://xn--bucket/a", std::nullopt},
      {"s3://user@bucket/a", std::nullopt},
      {"s3://bucket:9000/a", std::nullopt},
      {"s3://bucket//a", std::nullopt},                       // empty segment
      {"s3://bucket/a//b", std::nullopt},
      {"s3://bucket/a/../b", std::nullopt},
      {"s3://bucket/./a", std::nullopt},
      {"s3://bucket/a\\b", std::nullopt},
      {"s3://bucket/a?x=1", std::nullopt},
      {"s3://bucket/a#x", std::nullopt},
      {"s3://bucket/a\nb", std::nullopt},
      {"s3://bucket/a\x7f", std::nullopt},
      {"s3://bucket/" + std::string(1100, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto location = parse_location(c.url);
    if (!c.expected) {
      // The assertion has to come before error() is read, which has a meaning only on a failed
      // result. It also ends the whole test, so later cases do not run after a URL is wrongly
      // accepted.
      ASSERT_FALSE(location);
      EXPECT_EQ(location.error().kind, ErrorKind::bad_location);
      continue;
    }
    // The streamed description is evaluated only when the assertion fails, so error() is not
    // called on a successful result.
    ASSERT_TRUE(location) << location.error().describe();
    EXPECT_EQ(location->bucket, c.expected->first);
    EXPECT_EQ(location->prefix, c.expected->second);
  }
}

TEST(S3Location, BuildsKeysUnderThePrefixFromPlainRelativePaths) {
  const Location location = *parse_location("s3://bucket/dist");
  EXPECT_EQ(*location.key("objects/ab/cdef"), "dist/objects/ab/cdef");
  // A key must name an object below the prefix without any normalising: nothing empty, no leading
  // or trailing slash, no ".." or empty segment, and none of the characters that a location
  // refuses.
  for (const std::string bad : {"", "/abs", "a/../b", "a//b", "a/", "a?b", "a\rb"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(location.key(bad));
  }
  // "dist/" adds 5 bytes to the 1020, making 1025, one more than S3 allows. The limit therefore
  // applies to the joined key, as the relative path alone would fit.
  EXPECT_FALSE(location.key(std::string(1020, 'k')));  // with the prefix past 1024 bytes
}

TEST(RequestUrl, EncodesKeysAndSortsTheQuery) {
  // The second argument says whether '/' is kept: true for an object key, whose slashes separate
  // path segments, and false for a query value. A space must become %20 and not '+', and the hex
  // digits must be uppercase, because the signature is computed over this exact text.
  EXPECT_EQ(uri_encode("a b/c+d=e&f~g_h.i-j%k", true), "a%20b/c%2Bd%3De%26f~g_h.i-j%25k");
  EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
  // Encoding works on bytes, not characters, so the two UTF-8 bytes of one letter give two
  // escapes.
  EXPECT_EQ(uri_encode("\xc3\xa9", true), "%C3%A9");

  struct Case {
    QueryParameters parameters;
    std::string expected;
  };
  // A parameter without a value still gets its '=', and equal names are ordered by value, so a=2,
  // a=1 comes out as a=1&a=2. In the continuation token the '/', '+' and '=' are all escaped; a
  // bare '+' could be read as a space and a different token would reach the store.
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"delete", ""}}, "delete="},
      {{{"prefix", "a/b c"}, {"max-keys", "1000"}, {"list-type", "2"}},
       "list-type=2&max-keys=1000&prefix=a%2Fb%20c"},
      // Sorted by the encoded names: uppercase before lowercase.
      {{{"uploadId", "x"}, {"partNumber", "3"}}, "partNumber=3&uploadId=x"},
      {{{"b", "2"}, {"a", "2"}, {"a", "1"}}, "a=1&a=2&b=2"},
      {{{"continuation-token", "1/+=x"}}, "continuation-token=1%2F%2B%3Dx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(canonical_query(c.parameters), c.expected);
  }

  // Only the endpoint and the addressing are set, as building a URL needs neither credentials nor
  // a region here.
  StoreConfig path_style;
  path_style.endpoint = "http://127.0.0.1:9000";
  path_style.addressing = Addressing::path_style;
  EXPECT_EQ(request_url(path_style, "bucket", "a b/c", {{"x", "1"}}),
            "http://127.0.0.1:9000/bucket/a%20b/c?x=1");
  // An empty key addresses the bucket itself and adds no slash after its name. With the bucket
  // empty too, the next check expects the root path "/".
  EXPECT_EQ(request_url(path_style, "bucket", ""), "http://127.0.0.1:9000/bucket");
  EXPECT_EQ(request_url(path_style, "", ""), "http://127.0.0.1:9000/");

  StoreConfig aws;
  aws.endpoint = "https://s3.eu-west-1.amazonaws.com";
  aws.addressing = Addressing::virtual_host;
  // With virtual-host addressing the bucket moves in front of the endpoint's host and the path
  // holds the key alone.
  EXPECT_EQ(request_url(aws, "bucket", "k"), "https://bucket.s3.eu-west-1.amazonaws.com/k");
  // A dotted name would not match the wildcard certificate: path-style.
  EXPECT_EQ(request_url(aws, "my.bucket", "k"), "https://s3.eu-west-1.amazonaws.com/my.bucket/k");
}

// Gives each test a home folder of its own. The tests pass variables to resolve_store_config as a
// map together with home_, instead of changing the process environment, so one case cannot leak
// settings into the next.
class StoreConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::path(MIRROWPINE_TEST_WORK) /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Files left by an earlier run would take part in the lookup, so they go first. There is no
    // TearDown, and the folder stays in the build tree after the test for inspection.
    fs::remove_all(home_);
    fs::create_directories(home_ / ".aws");
  }
  // Replaces a file that already exists. The stream is a temporary that closes at the end of its
  // statement, so the text is on disk before the next call reads it.
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  fs::path home_;
};

TEST_F(StoreConfigTest, FollowsTheEcosystemsPrecedence) {
  // Sections in the credentials file carry the bare profile name. Settings appear with and without
  // spaces around '=', and both forms must read the same.
  write(home_ / ".aws" / "credentials",
        "[default]\naws_access_key_id = FILEDEFAULT\naws_secret_access_key = s1\n"
        "# a comment\n[work]\naws_access_key_id=FILEWORK\naws_secret_access_key=s2\n"
        "aws_session_token = t2\n");
  // In the config file a profile other than the default is headed "profile NAME", so the bare
  // [work] at the end must be ignored; reading it would yield the region "wrong-section". The
  // endpoint has a trailing slash here that the cases expect to be removed, since request paths
  // begin with their own.
  write(home_ / ".aws" / "config",
        "[default]\nregion = eu-west-1\n"
        "[profile work]\nregion = eu-central-1\nendpoint_url = http://work.example:9000/\n"
        "s3 =\n  addressing_style = path\n"
        "[profile onlyconfig]\naws_access_key_id = CONFIGKEY\naws_secret_access_key = s3\n"
        "[work]\nregion = wrong-section\n");
  // Reached only by the case that sets AWS_SHARED_CREDENTIALS_FILE; its key differs so that the
  // result shows which file was read.
  write(home_ / "elsewhere" / "creds",
        "[default]\naws_access_key_id = OVERRIDDEN\naws_secret_access_key = s4\n");

  using Env = std::map<std::string, std::string>;
  // Holds no session token, which lets the cases show that a token from a file is not joined to
  // keys from the environment.
  const Env env_keys = {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "s0"}};
  struct Case {
    std::string name;
    Env environment;
    ConfigOverrides overrides;
    std::string key, region, endpoint, token;
  };
  const std::string aws_eu = "https://s3.eu-west-1.amazonaws.com";
  // Key pair, region and endpoint are looked up separately. With environment keys and
  // AWS_PROFILE=work, the key is ENVKEY while region and endpoint come from [profile work], and
  // the token is empty rather than "t2", as it belongs to the file's keys. A profile without a
  // region gets us-east-1, not the default profile's eu-west-1: "onlyconfig" shows this. A config
  // file that does not exist counts as having no settings.
  const std::vector<Case> cases = {
      {"files' default profile", {}, {}, "FILEDEFAULT", "eu-west-1", aws_eu, ""},
      {"environment keys first", env_keys, {}, "ENVKEY", "eu-west-1", aws_eu, ""},
      {"AWS_PROFILE picks a section but not over environment keys",
       [&] { Env e = env_keys; e["AWS_PROFILE"] = "work"; return e; }(), {}, "ENVKEY",
       "eu-central-1", "http://work.example:9000", ""},
      {"AWS_PROFILE", {{"AWS_PROFILE", "work"}}, {}, "FILEWORK", "eu-central-1",
       "http://work.example:9000", "t2"},
      {"an explicit profile over environment keys", env_keys, {.profile = "work"}, "FILEWORK",
       "eu-central-1", "http://work.example:9000", "t2"},
      {"keys in the config file", {{"AWS_PROFILE", "onlyconfig"}}, {}, "CONFIGKEY", "us-east-1",
       "https://s3.us-east-1.amazonaws.com", ""},
      {"AWS_REGION over AWS_DEFAULT_REGION over the file",
       {{"AWS_REGION", "ap-south-1"}, {"AWS_DEFAULT_REGION", "sa-east-1"}}, {}, "FILEDEFAULT",
       "ap-south-1", "https://s3.ap-south-1.amazonaws.com", ""},
      {"AWS_DEFAULT_REGION", {{"AWS_DEFAULT_REGION", "sa-east-1"}}, {}, "FILEDEFAULT",
       "sa-east-1", "https://s3.sa-east-1.amazonaws.com", ""},
      {"an explicit region", {{"AWS_REGION", "ap-south-1"}}, {.region = "us-west-2"},
       "FILEDEFAULT", "us-west-2", "https://s3.us-west-2.amazonaws.com", ""},
      {"AWS_ENDPOINT_URL_S3 over AWS_ENDPOINT_URL",
       {{"AWS_ENDPOINT_URL", "http://generic:1"}, {"AWS_ENDPOINT_URL_S3", "http://s3only:2"}}, {},
       "FILEDEFAULT", "eu-west-1", "http://s3only:2", ""},
      {"an explicit endpoint over everything",
       {{"AWS_ENDPOINT_URL", "http://generic:1"}, {"AWS_PROFILE", "work"}},
       {.endpoint_url = "https://store.local"}, "FILEWORK", "eu-central-1", "https://store.local",
       "t2"},
      {"AWS_SHARED_CREDENTIALS_FILE", {{"AWS_SHARED_CREDENTIALS_FILE",
                                        (home_ / "elsewhere" / "creds").string()}},
       {}, "OVERRIDDEN", "eu-west-1", aws_eu, ""},
      {"AWS_CONFIG_FILE moves the config away",
       {{"AWS_CONFIG_FILE", (home_ / "missing").string()}}, {}, "FILEDEFAULT", "us-east-1",
       "https://s3.us-east-1.amazonaws.com", ""},
      {"a session token from the environment",
       [&] { Env e = env_keys; e["AWS_SESSION_TOKEN"] = "tok"; return e; }(), {}, "ENVKEY",
       "eu-west-1", aws_eu, "tok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = resolve_store_config({c.environment, home_}, c.overrides);
    ASSERT_TRUE(config) << config.error().describe();
    EXPECT_EQ(config->credentials.access_key_id, c.key);
    EXPECT_EQ(config->region, c.region);
    EXPECT_EQ(config->endpoint, c.endpoint);
    EXPECT_EQ(config->credentials.session_token, c.token);
    // No case here sets an explicit addressing, so the expectation follows from the endpoint:
    // virtual-host for Amazon's own hosts, path-style for others. The profile "work" asks for
    // path-style itself, which agrees with its custom endpoint.
    EXPECT_EQ(config->addressing, c.endpoint.find("amazonaws.com") != std::string::npos
                                      ? Addressing::virtual_host
                                      : Addressing::path_style);
  }
}

TEST_F(StoreConfigTest, FailsWithoutKeysOrWithABadEndpoint) {
  // An access key without its secret is not a credential, and with no files in the home folder
  // there is nothing to fall back on.
  const auto none = resolve_store_config({{{"AWS_ACCESS_KEY_ID", "only-half"}}, home_});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::missing_credentials);
  // A profile named explicitly but found in no file is an error, not a reason to use the default
  // one.
  const auto no_profile = resolve_store_config({{}, home_}, {.profile = "nowhere"});
  ASSERT_FALSE(no_profile);
  EXPECT_EQ(no_profile.error().kind, ErrorKind::missing_credentials);

  // A full key pair, so that the endpoint is the only thing left that can make the following calls
  // fail.
  const std::map<std::string, std::string> keys = {{"AWS_ACCESS_KEY_ID", "K"},
                                                   {"AWS_SECRET_ACCESS_KEY", "S"}};
  for (const std::string bad : {"ftp://host", "http://", "http://user:pw@host",
                                "http://host/path", "http://host?x", "host:9000"}) {
    SCOPED_TRACE(bad);
    const auto config = resolve_store_config({keys, home_}, {.endpoint_url = bad});
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind, ErrorKind::bad_location);
    // An endpoint may carry a password by mistake, as "user:pw@host" does, and error text ends up
    // in terminals and logs. The refusal must not repeat it.
    EXPECT_EQ(config.error().describe().find("pw"), std::string::npos);
  }
  // 2 MiB of '#' would read as a single comment and end in missing_credentials. Expecting
  // bad_config instead proves that the file is refused for its size.
  write(home_ / ".aws" / "credentials", std::string(2 << 20, '#'));
  const auto too_large = resolve_store_config({{}, home_});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, ErrorKind::bad_config);
}

TEST_F(StoreConfigTest, TakesTheAwsToolsOtherSettings) {
  // A credential_process that prints its arguments back as the keys, and
  // ones that fail in each way a command can.
  write(home_ / "process.sh",
        "#!/bin/sh\n"
        "case \"$1\" in\n"
        "  fail) echo 'expired' >&2; exit 3 ;;\n"
        "  garbage) echo 'not json' ;;\n"
        "  version) echo '{\"Version\": 2, \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"S\"}' ;;\n"
        "  *) printf '{\"Version\": 1, \"AccessKeyId\": \"%s\", \"SecretAccessKey\": \"s\", "
        "\"SessionToken\": \"%s\"}' \"$1\" \"$2\" ;;\n"
        "esac\n");
  // A stream creates files without execute permission, and the command could not be started
  // without it.
  fs::permissions(home_ / "process.sh", fs::perms::owner_all);
  const std::string process = (home_ / "process.sh").string();
  // The profile "both" has keys here and a credential_process in the config file, so the two
  // sources compete.
  write(home_ / ".aws" / "credentials",
        "[work]\naws_access_key_id = FILEWORK\naws_secret_access_key = s\n"
        "[both]\naws_access_key_id = FILEBOTH\naws_secret_access_key = s\n");
  // The indented lines under "s3 =" are nested settings, and the unindented region after them
  // belongs to the profile again. In the profile "proc" the quotes make 'a token' one argument,
  // which the script prints back as the session token; splitting at the space would give just "a".
  write(home_ / ".aws" / "config",
        "[profile work]\nendpoint_url = http://store.example:9000\n"
        "s3 =\n  addressing_style = virtual\n  max_concurrent_requests = 4\nregion = eu-north-1\n"
        "[profile proc]\ncredential_process = " + process + " PROCKEY 'a token'\n"
        "[profile both]\ncredential_process = " + process + " NOTUSED x\n"
        "[profile failing]\ncredential_process = " + process + " fail\n"
        "[profile garbage]\ncredential_process = " + process + " garbage\n"
        "[profile version]\ncredential_process = " + process + " version\n"
        "[profile absent]\ncredential_process = " + (home_ / "absent").string() + "\n"
        "[profile unquoted]\ncredential_process = " + process + " 'open\n"
        "[profile badstyle]\naws_access_key_id = K\naws_secret_access_key = S\n"
        "s3 =\n  addressing_style = sideways\n");

  using Env = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    Env environment;
    ConfigOverrides overrides;
    std::string key, token;
    Addressing addressing;
  };
  // The first case is told apart by its endpoint: a host that is not Amazon's gets path-style by
  // default, so virtual_host can come only from the nested addressing_style. In the last case the
  // script would have answered NOTUSED, so a wrong order of sources shows up in the key.
  const std::vector<Case> cases = {
      {"AWS_DEFAULT_PROFILE, and its nested addressing_style",
       {{"AWS_DEFAULT_PROFILE", "work"}}, {}, "FILEWORK", "", Addressing::virtual_host},
      {"AWS_PROFILE over AWS_DEFAULT_PROFILE",
       {{"AWS_PROFILE", "proc"}, {"AWS_DEFAULT_PROFILE", "work"}}, {}, "PROCKEY", "a token",
       Addressing::virtual_host},
      {"an explicit addressing over the profile's", {},
       {.profile = "work", .addressing = Addressing::path_style}, "FILEWORK", "",
       Addressing::path_style},
      {"the credentials file over a credential_process", {}, {.profile = "both"}, "FILEBOTH", "",
       Addressing::virtual_host},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = resolve_store_config({c.environment, home_}, c.overrides);
    ASSERT_TRUE(config) << config.error().describe();
    EXPECT_EQ(config->credentials.access_key_id, c.key);
    EXPECT_EQ(config->credentials.session_token, c.token);
    EXPECT_EQ(config->addressing, c.addressing);
  }
  const auto nested = resolve_store_config({{}, home_}, {.profile = "work"});
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->region, "eu-north-1");  // a setting after the nested ones is the profile's

  // The text in `says` is searched for within the description, so the wording around it may change
  // without breaking the test.
  struct Refusal {
    std::string profile;
    ErrorKind kind;
    std::string says;
  };
  // The command fails here in five ways: a non-zero exit status, output that is not JSON, an
  // unsupported Version, a program that does not exist, and an unclosed quote. The profile
  // "badstyle" has a complete key pair, so bad_config can only come from its addressing_style.
  for (const Refusal& r : std::vector<Refusal>{
           {"failing", ErrorKind::missing_credentials, "\"failing\" exited with status 3"},
           {"garbage", ErrorKind::missing_credentials, "printed no JSON object"},
           {"version", ErrorKind::missing_credentials, "Version is not 1"},
           {"absent", ErrorKind::missing_credentials, "could not be started"},
           {"unquoted", ErrorKind::missing_credentials, "is not a command line"},
           {"badstyle", ErrorKind::bad_config, "not sideways"}}) {
    SCOPED_TRACE(r.profile);
    const auto refused = resolve_store_config({{}, home_}, {.profile = r.profile});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, r.kind);
    EXPECT_NE(refused.error().describe().find(r.says), std::string::npos)
        << refused.error().describe();
  }

  // /dev/null for either file reads as an empty file, and the error names it.
  const Env null_files = {{"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"},
                          {"AWS_CONFIG_FILE", "/dev/null"}};
  const auto nothing = resolve_store_config({null_files, home_});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, ErrorKind::missing_credentials);
  EXPECT_NE(nothing.error().describe().find("/dev/null"), std::string::npos);
  // The same empty files with keys in the environment must succeed, so an empty file is no error
  // by itself; only the lack of keys was.
  Env with_keys = null_files;
  with_keys["AWS_ACCESS_KEY_ID"] = "K";
  with_keys["AWS_SECRET_ACCESS_KEY"] = "S";
  EXPECT_TRUE(resolve_store_config({with_keys, home_}));
  // A folder where a file is expected is a configuration error naming the path, unlike a missing
  // config file, which is treated as empty.
  const auto folder = resolve_store_config({{{"AWS_CONFIG_FILE", home_.string()}}, home_});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ErrorKind::bad_config);
  EXPECT_NE(folder.error().describe().find(home_.string()), std::string::npos);
}

TEST(S3Xml, ReadsTheStoresDocuments) {
  // The objects cover what a key can look like in XML: named and numeric character references, a
  // CDATA section whose '<' is literal, and spaces that belong to the key and must survive.
  // Elements the reader does not need, such as Owner, are passed over.
  const auto page = read_list_page(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name>"
      "<IsTruncated>true</IsTruncated><NextContinuationToken>tok/+=</NextContinuationToken>"
      "<Contents><Key>a &amp; b&#x2F;&lt;c&gt;&#233;</Key><Size>12</Size>"
      "<ETag>&quot;abc&quot;</ETag></Contents>"
      "<!-- a comment --><Contents><Key><![CDATA[x<y]]></Key><Size>0</Size></Contents>"
      "<Contents><Key> spaced </Key><Size>3</Size><Owner><ID/></Owner></Contents>"
      "</ListBucketResult>");
  ASSERT_TRUE(page) << page.error().describe();
  // Stops the test before the indexing below could go past the end of the vector.
  ASSERT_EQ(page->objects.size(), 3u);
  // &#x2F; becomes '/', and &#233; becomes U+00E9, written as its two UTF-8 bytes c3 a9.
  EXPECT_EQ(page->objects[0].key, "a & b/<c>\xc3\xa9");
  EXPECT_EQ(page->objects[0].size, 12u);
  // The quotes around an ETag are part of the header syntax and are removed.
  EXPECT_EQ(page->objects[0].etag, "abc");
  EXPECT_EQ(page->objects[1].key, "x<y");
  EXPECT_EQ(page->objects[2].key, " spaced ");
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->next_continuation_token, "tok/+=");

  const auto error = read_error_body(
      "<Error><Code>NoSuchBucket</Code><Message>gone</Message><BucketName>b</BucketName></Error>");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "NoSuchBucket");
  EXPECT_EQ(error->message, "gone");
  // The code comes from the store and goes into error text, so its length is bounded: 1000
  // characters are cut to 256 and the document is still accepted.
  EXPECT_EQ(read_error_body("<Error><Code>" + std::string(1000, 'x') + "</Code></Error>")->code,
            std::string(256, 'x'));

  // Only the keys that could not be deleted are returned. "a" was deleted and does not appear, so
  // an empty list means that nothing failed.
  const auto failures = read_delete_result(
      "<DeleteResult><Deleted><Key>a</Key></Deleted><Error><Key>b</Key><Code>AccessDenied</Code>"
      "<Message>no</Message></Error></DeleteResult>");
  ASSERT_TRUE(failures);
  ASSERT_EQ(failures->size(), 1u);
  EXPECT_EQ((*failures)[0].key, "b");
  EXPECT_EQ((*failures)[0].code, "AccessDenied");

  EXPECT_EQ(*read_upload_id("<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key>"
                            "<UploadId>2~abc</UploadId></InitiateMultipartUploadResult>"),
            "2~abc");
  const std::vector<std::string> keys = {"a&b", "<k>"};
  // Quiet asks the store to report failures alone. Keys must be escaped, or "<k>" would be read as
  // an element and the request would not name that object.
  EXPECT_EQ(delete_request(keys),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Quiet>true</Quiet>"
            "<Object><Key>a&amp;b</Key></Object><Object><Key>&lt;k&gt;</Key></Object></Delete>");
}

TEST(S3Xml, RefusesMalformedAndUnboundedDocuments) {
  // Twenty nested elements, correctly closed, with a single leaf. The document is well formed and
  // far below the limit of 50 leaves, so its refusal shows a separate limit on depth.
  std::string deep;
  for (int i = 0; i < 20; ++i) deep += "<a>";
  for (int i = 0; i < 20; ++i) deep += "</a>";
  std::string many = "<r>";
  for (int i = 0; i < 100; ++i) many += "<x>1</x>";
  many += "</r>";
  // Besides broken nesting, the list has character references that name no valid character (zero
  // and a surrogate), a reference without its semicolon, two root elements, and a document type
  // that defines its own entity. The last is refused because entity definitions can make a small
  // document expand without bound.
  const std::vector<std::string> bad = {
      "",
      "not xml",
      "<a><b></a></b>",
      "<a>",
      "<a></a><b></b>",
      "<a>&unknown;</a>",
      "<a>&#0;</a>",
      "<a>&#xD800;</a>",
      "<a>&amp</a>",
      "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>",
      "<a><!-- unterminated </a>",
      "<a",
      deep,
  };
  for (const std::string& document : bad) {
    SCOPED_TRACE(document.substr(0, 60));
    EXPECT_FALSE(read_xml_leaves(document, 50));
  }
  // The second argument is the largest number of leaves accepted, inclusive: 100 leaves fail at 50
  // and pass at 100. The enclosing <r> does not count.
  EXPECT_FALSE(read_xml_leaves(many, 50));
  EXPECT_TRUE(read_xml_leaves(many, 100));
  // Truncated without a token would list the first page for ever.
  EXPECT_FALSE(read_list_page("<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"));
  // A size is unsigned, so "-1" must be refused and not wrap round to a huge number.
  EXPECT_FALSE(read_list_page("<ListBucketResult><Contents><Key>a</Key><Size>-1</Size></Contents>"
                              "</ListBucketResult>"));
  // Each reader insists on its own root element, so an error answer is not taken for an empty
  // listing, nor a listing for an error.
  EXPECT_FALSE(read_list_page("<Error><Code>x</Code></Error>"));
  EXPECT_FALSE(read_error_body("<ListBucketResult/>"));
}

// What a store (or something in front of it) answers is read without a
// throw or an out-of-bounds read, however it is cut or bent: every
// truncation of each answer, and each with one byte turned into markup.
TEST(StoreAnswers, HostileAnswersAreValuesNeverThrows) {
  // The JSON answers are leases with numbers at the edges of 64 bits: the largest and smallest
  // signed values, and a pid of 18446744073709551615, which fits only an unsigned type.
  const std::vector<std::string> answers = {
      "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t"
      "</NextContinuationToken><Contents><Key>releases/README</Key><Size>6</Size>"
      "<ETag>&quot;0123&quot;</ETag></Contents><Contents><Key>README</Key></Contents>"
      "</ListBucketResult>",
      "<Error><Code>PreconditionFailed</Code><Message>At least one of the pre-conditions"
      "</Message></Error>",
      "<DeleteResult><Error><Key>k</Key><Code>AccessDenied</Code><Message>m</Message></Error>"
      "</DeleteResult>",
      "<InitiateMultipartUploadResult><UploadId>abc</UploadId></InitiateMultipartUploadResult>",
      R"({"host": "h", "pid": 1, "token": "t", "since": 1, "expires": 9223372036854775807})",
      R"({"host": "h", "pid": -1, "token": "t", "since": -9223372036854775808, "expires": -1})",
      R"({"host": "h", "pid": 18446744073709551615, "token": "", "since": 0, "expires": 0})",
  };
  // Every text goes to every reader, so the XML readers also meet JSON and the lease parser meets
  // XML. Results are discarded because a value and an error are equally good here; only a throw
  // fails the test.
  const auto read_all = [](const std::string& text) {
    (void)read_list_page(text);
    (void)read_error_body(text);
    (void)read_delete_result(text);
    (void)read_upload_id(text);
    // A lease that parses can still hold absurd times, so formatting and checking them are
    // exercised too.
    if (auto lease = parse_lease(text)) {
      (void)lease->describe();
      (void)has_plausible_times(*lease, 1'800'000'000);
    }
  };
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    // Runs from the empty text up to and including the whole answer.
    for (std::size_t length = 0; length <= answer.size(); ++length)
      EXPECT_NO_THROW(read_all(answer.substr(0, length)));
    for (std::size_t at = 0; at < answer.size(); ++at) {
      for (const char c : {'<', '>', '&', '"', '/', '\0'}) {
        // A fresh copy each time, so exactly one byte differs from the answer. The string keeps
        // its length even when that byte is zero.
        std::string bent = answer;
        bent[at] = c;
        EXPECT_NO_THROW(read_all(bent));
      }
    }
  }
}

// A lease's times are the holder's only when they can be: the rest never
// expire, and describing any of them never throws.
TEST(LeaseTimes, AbsurdTimesAreNotPlausibleAndStillDescribed) {
  // A fixed present keeps the outcomes independent of the clock.
  const std::int64_t now = 1'800'000'000;
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t since, expires;
    bool plausible;
  };
  // Plausible does not mean current: {1, 2} ended long ago and is still plausible. The furthest
  // end allowed is inclusive, so one second past MAX_LEASE_SECONDS_AHEAD is refused. The cases
  // with min and max are there because a plain subtraction such as now - min would overflow a
  // signed 64-bit integer.
  for (const Case& c : {Case{now - 10, now + 300, true}, Case{1, 2, true},
                        Case{now, now + MAX_LEASE_SECONDS_AHEAD, true},
                        Case{now, now + MAX_LEASE_SECONDS_AHEAD + 1, false},
                        Case{now, max, false}, Case{min, now, false}, Case{-1, 5, false},
                        Case{now, now - 1, false}, Case{max, max, false},
                        Case{9'778'094'000, 92'233'720'368'545'807, false}}) {
    const LeaseHolder holder{.host = "h", .pid = 1, .token = "t", .since = c.since,
                             .expires = c.expires};
    SCOPED_TRACE(lease_text(holder));
    EXPECT_EQ(has_plausible_times(holder, now), c.plausible);
    EXPECT_NO_THROW((void)holder.describe());
  }
  // 9,778,094,000 seconds is past what 32 bits can hold, so the year 2279 is printed correctly
  // only if the time stays 64 bits wide throughout.
  const LeaseHolder dated{.host = "h", .pid = 1, .token = "t", .since = 0,
                          .expires = 9'778'094'000};
  EXPECT_EQ(dated.describe(), "host h, pid 1, since 1970-01-01T00:00:00Z, until "
                              "2279-11-09T09:13:20Z");
}

// A distribution's listing holds the prefix asked for and plain relative
// paths under it, nothing else.
TEST(S3Location, ListedKeysAreUnderThePrefixAndPlain) {
  // The prefix alone is refused, as it leaves no relative path. A key with ".." is refused though
  // it starts with the right prefix: "releases/v2/../v1/x" would lead out of it once used as a
  // file path.
  const std::vector<std::pair<std::string, bool>> keys = {
      {"releases/v2/manifest.json", true}, {"releases/v2/a/b", true},
      {"README", false},                   {"releases/v1/manifest.json", false},
      {"releases/v2/", false},             {"releases/v2//a", false},
      {"releases/v2/../v1/x", false},      {"releases/v2/./x", false},
      {"releases/v2/a\\b", false},         {"releases/v2/a\nb", false},
      {"releases/v2/" + std::string(1100, 'a'), false},
  };
  for (const auto& [key, accepted] : keys) {
    SCOPED_TRACE(key);
    // The function returns the reason for a refusal, and an empty text means the key is accepted.
    EXPECT_EQ(listed_key_refusal(key, "releases/v2/").empty(), accepted);
  }
}

// Each part's digest is that of its range of the file, the last part
// holding the rest, and the whole's that of every byte, for sizes on and
// off the part boundaries and pieces of the 1 MiB read buffer.
TEST(FilePartDigests, HashEachPartAndTheWhole) {
  const fs::path path = fs::path(::testing::TempDir()) / "s3-part-digests";
  std::string bytes((3 << 20) + 11, '\0');
  // The value depends on i * 7919 modulo 2048, so the pattern repeats every 2048 bytes. Parts of 1
  // MiB + 5 bytes start at different points of it, at offsets 5 and 10 within the pattern.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  std::ofstream(path, std::ios::binary) << bytes;
  // One descriptor serves all the cases, and each expects digests counted from byte 0, so the
  // result must not depend on where an earlier call left the file position.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    std::uint64_t size, part_bytes;
    std::size_t parts;
  };
  // 3 MiB + 11 bytes in parts of 1 MiB gives three full parts and one of 11 bytes. With parts of 1
  // MiB + 5, two full ones leave 1,048,566 bytes for the third. A size below the file's, such as
  // 100, covers only that many leading bytes.
  for (const Case& c : {Case{bytes.size(), 1 << 20, 4}, Case{3 << 20, 1 << 20, 3},
                        Case{3 << 20, (1 << 20) + 5, 3}, Case{100, 1 << 20, 1},
                        Case{bytes.size(), bytes.size(), 1}, Case{1, 1, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes in parts of " << c.part_bytes);
    auto digests = file_part_sha256_hex(fd, c.size, c.part_bytes);
    ASSERT_TRUE(digests) << digests.error().describe();
    EXPECT_EQ(digests->whole, sha256_hex(std::string_view(bytes).substr(0, c.size)));
    ASSERT_EQ(digests->parts.size(), c.parts);
    for (std::size_t i = 0; i < c.parts; ++i) {
      const std::uint64_t offset = i * c.part_bytes;
      // The minimum shortens the last part to what remains: in the first case part 3 starts at
      // 3,145,728 and holds 11 bytes.
      EXPECT_EQ(digests->parts[i],
                sha256_hex(std::string_view(bytes).substr(offset, std::min(c.part_bytes, c.size - offset))))
          << "part " << i;
    }
  }
  // A file shorter than asked for fails.
  EXPECT_FALSE(file_part_sha256_hex(fd, bytes.size() + 1, 1 << 20));
  ::close(fd);
  // An assertion that fails earlier leaves the file behind, which does no harm because the next
  // run truncates it on writing.
  fs::remove(path);
}

}  // namespace
