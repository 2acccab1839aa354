// The build tool that checks the catalogs and turns the page files into the asset table.

#include "embed.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace vornix::embed {
namespace {

using vornix::testing::read_file;
using vornix::testing::TempFolder;
using vornix::testing::write_file;

// status is the tool's exit code, or -1 when popen failed or the tool ended without exiting
// normally.
struct RunResult {
  int status;
  std::string output;  // standard output and standard error
};

RunResult run_tool(const std::string& arguments) {
  // Standard error goes into the pipe, so the tool's messages appear in output alongside its
  // normal output.
  const std::string command = std::string(VORNIX_EMBED_TOOL) + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char buffer[512];
  // The loop reads until fread returns 0, at end of file or on a read error.
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
    output.append(buffer, got);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Each case writes en.json (the reference) and es.json. Every string in in_error must occur in the
// error. For a key that is out of place or missing inside the file, the error names both the
// expected key and the one found there.
TEST(Embed, CatalogCheckNamesTheFileAndTheKey) {
  struct Case {
    std::string name;
    std::string en;
    std::string es;
    std::vector<std::string> in_error;  // empty: the catalogs pass
  };
  // "a.b" is one flat key, not a path into a nested object.
  const std::string en = R"({"a.b": "A", "c": "C", "d": "D"})";
  const Case cases[] = {
      {"same keys, same order", en, R"({"a.b": "Á", "c": "Ç", "d": "Ð"})", {}},
      {"value not a string", en, R"({"a.b": "A", "c": 3, "d": "D"})", {"es.json", "\"c\""}},
      {"nested object", en, R"({"a.b": "A", "c": {"x": "y"}, "d": "D"})", {"es.json", "\"c\""}},
      {"key missing at the end", en, R"({"a.b": "A", "c": "C"})", {"es.json", "\"d\""}},
      {"key missing inside", en, R"({"a.b": "A", "d": "D"})", {"es.json", "\"d\"", "\"c\""}},
      {"extra key", en, R"({"a.b": "A", "c": "C", "d": "D", "e": "E"})", {"es.json", "\"e\""}},
      {"other order", en, R"({"a.b": "A", "d": "D", "c": "C"})", {"es.json", "\"d\"", "\"c\""}},
      {"repeated key", en, R"({"a.b": "A", "c": "C", "c": "C", "d": "D"})", {"es.json", "\"c\""}},
      {"reference broken", R"({"a.b": "A", "c": null})", en, {"en.json", "\"c\""}},
      {"not JSON", en, R"({"a.b": "A",)", {"es.json"}},
      {"not an object", en, R"(["a.b", "c", "d"])", {"es.json"}},
      {"trailing text", en, en + " x", {"es.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so no file carries over from an earlier case.
    TempFolder folder;
    write_file(folder / "en.json", c.en);
    write_file(folder / "es.json", c.es);
    const auto checked = check_catalogs({{"en", folder / "en.json"}, {"es", folder / "es.json"}});
    if (c.in_error.empty()) {
      // gtest evaluates a streamed message only when the check fails, so error() runs only when
      // there is no value.
      EXPECT_TRUE(checked.has_value()) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    for (const std::string& part : c.in_error) {
      EXPECT_NE(checked.error().find(part), std::string::npos) << checked.error();
    }
  }
}

// Both catalogs hold the same keys in a different order. The tool must exit with status 1, name
// the file and the first out-of-place key, and write no output file.
TEST(Embed, BrokenCatalogFailsTheToolWithItsMessage) {
  TempFolder folder;
  write_file(folder / "en.json", R"({"tray.quit": "Quit", "tray.open": "Open"})");
  write_file(folder / "es.json", R"({"tray.open": "Abrir", "tray.quit": "Salir"})");
  const auto out = folder / "catalogs.cpp";
  const RunResult result =
      run_tool("catalogs " + out.string() + " en=" + (folder / "en.json").string() +
               " es=" + (folder / "es.json").string());
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.output.find("es.json"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("\"tray.open\""), std::string::npos) << result.output;
  EXPECT_FALSE(std::filesystem::exists(out));
}

// Each result is the digest wrapped as a single-quoted 'sha256-…' source, the
// Content-Security-Policy form. The empty input is included.
TEST(Embed, HashSourceIsBase64OfSha256) {
  struct Case {
    std::string bytes;
    std::string source;
  };
  const Case cases[] = {
      {"", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
      {"abc", "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='"},
      {"alert('Hello, world.');", "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='"},
      {std::string(1000, 'a'), "'sha256-Qe3s5C1j6Nm/UVqbppMuHCDLyfWl0TRkWttdsblzfqM='"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256_hash_source(c.bytes), c.source);
  }
}

// inline_code must return the text of inline script and style elements in document order,
// unchanged, including newlines. Tag names match regardless of case. Elements with src,
// commented-out markup, longer tag names and style attributes do not count.
TEST(Embed, InlineCodeOfHtml) {
  struct Case {
    std::string name;
    std::string html;
    std::vector<InlineCode> found;
  };
  const Case cases[] = {
      {"external script and style sheet only",
       R"(<html><head><link rel="stylesheet" href="style.css"><script src="main.js"></script></head></html>)",
       {}},
      {"one inline script",
       "<body><script>alert(1);</script></body>",
       {{InlineKind::Script, "alert(1);"}}},
      {"attributes and upper case",
       "<SCRIPT type=\"module\">\n go()\n</SCRIPT>",
       {{InlineKind::Script, "\n go()\n"}}},
      {"style element",
       "<style media=\"all\">body{color:red}</style>",
       {{InlineKind::Style, "body{color:red}"}}},
      {"both, in order",
       "<style>a{}</style><p>x</p><script>b()</script><script src=x.js></script>",
       {{InlineKind::Style, "a{}"}, {InlineKind::Script, "b()"}}},
      {"commented out",
       "<!-- <script>no()</script> --><script>yes()</script>",
       {{InlineKind::Script, "yes()"}}},
      {"similar names are other elements", "<scripts>x</scripts><styles>y</styles>", {}},
      {"style attribute is no element", "<div style=\"color:red\">x</div>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = inline_code(c.html);
    ASSERT_EQ(found.size(), c.found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].kind, c.found[i].kind);
      EXPECT_EQ(found[i].text, c.found[i].text);
    }
  }
}

// A folder mapping gives each file a key of its prefix plus its relative path, and a single file
// gets its own key. Names come back in byte order, so "/Main.JS" sorts before "/fonts/…" because
// 'M' comes before 'f'. Case is kept.
TEST(Embed, CollectsEveryFileOfTheFolderAndTheSingleFiles) {
  TempFolder folder;
  write_file(folder / "ui/index.html", "<p>");
  write_file(folder / "ui/img/deep/dot.svg", "<svg/>");
  write_file(folder / "ui/Main.JS", "x");
  write_file(folder / "fonts/OFL.txt", "licence");
  const auto assets =
      collect_assets({{"/", folder / "ui"}}, {{"/fonts/OFL.txt", folder / "fonts/OFL.txt"}});
  ASSERT_TRUE(assets.has_value()) << assets.error();
  std::vector<std::string> keys;
  for (const NamedFile& asset : *assets) keys.push_back(asset.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"/Main.JS", "/fonts/OFL.txt", "/img/deep/dot.svg",
                                            "/index.html"}));

  // A page file and a font under the same key cannot both be served.
  write_file(folder / "ui/fonts/OFL.txt", "other");
  // The new ui/fonts/OFL.txt maps to the same key as the single file, so the collection fails and
  // the error names that key.
  const auto twins =
      collect_assets({{"/", folder / "ui"}}, {{"/fonts/OFL.txt", folder / "fonts/OFL.txt"}});
  ASSERT_FALSE(twins.has_value());
  EXPECT_NE(twins.error().find("/fonts/OFL.txt"), std::string::npos);

  // A folder that does not exist fails the collection.
  EXPECT_FALSE(collect_assets({{"/", folder / "missing"}}, {}).has_value());

  // Excluded subfolders, and only those, are left out.
  std::filesystem::remove_all(folder / "ui/fonts");
  write_file(folder / "ui/tests/render.test.mjs", "test");
  write_file(folder / "ui/tests.css", "css");
  const auto without_tests = collect_assets({{"/", folder / "ui"}}, {}, {"tests"});
  ASSERT_TRUE(without_tests.has_value()) << without_tests.error();
  keys.clear();
  for (const NamedFile& asset : *without_tests) keys.push_back(asset.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"/Main.JS", "/img/deep/dot.svg", "/index.html",
                                            "/tests.css"}));
}

// grant lists "command window" pairs in the order resolve_capability returns them. "event:default"
// expands to four commands, and a repeated permission yields one entry. Refusals come from
// permissions outside "event:", an empty window list, "local": false and remote URLs. Every error
// must name the file and the part given in in_error.
TEST(Embed, CapabilityResolvesIntoCommands) {
  struct Case {
    std::string name;
    std::string json;
    std::vector<std::string> grant;  // "command pattern"; empty: refused
    std::string in_error;
  };
  const Case cases[] = {
      {"the event bridge's default set",
       R"({"windows": ["main"], "local": true, "permissions": ["event:default"]})",
       {"event|emit main", "event|emit_to main", "event|listen main", "event|unlisten main"},
       ""},
      {"single permissions, repeated",
       R"({"windows": ["main"], "permissions": ["event:allow-listen", "event:allow-listen"]})",
       {"event|listen main"},
       ""},
      {"two windows",
       R"({"windows": ["main", "panel-*"], "permissions": ["event:allow-emit-to"]})",
       {"event|emit_to main", "event|emit_to panel-*"},
       ""},
      {"a shell command outside the event bridge",
       R"({"windows": ["main"], "permissions": ["event:default", "window:allow-hide"]})",
       {},
       "\"window:allow-hide\""},
      {"the opener",
       R"({"windows": ["main"], "permissions": ["opener:default"]})",
       {},
       "\"opener:default\""},
      {"no windows", R"({"windows": [], "permissions": ["event:default"]})", {}, "windows"},
      {"remote pages",
       R"({"windows": ["main"], "local": false, "permissions": []})",
       {},
       "asset table"},
      {"remote origins",
       R"({"windows": ["main"], "remote": {"urls": ["https://x"]}, "permissions": []})",
       {},
       "remote"},
      {"not JSON", R"({"windows": )", {}, "JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    write_file(folder / "main.json", c.json);
    const auto grant = resolve_capability(folder / "main.json");
    if (c.grant.empty()) {
      ASSERT_FALSE(grant.has_value());
      EXPECT_NE(grant.error().find("main.json"), std::string::npos) << grant.error();
      EXPECT_NE(grant.error().find(c.in_error), std::string::npos) << grant.error();
      continue;
    }
    ASSERT_TRUE(grant.has_value()) << grant.error();
    std::vector<std::string> got;
    // Joining command and pattern with a space lets a whole grant be compared as a list of
    // strings.
    for (const GrantItem& item : *grant) got.push_back(item.command + " " + item.window_pattern);
    EXPECT_EQ(got, c.grant);
  }
}

// The hash sources that a generated asset table lists for every page.
std::vector<std::string> every_page_sources(const std::string& source) {
  // The scan covers the text from the "every_page[]" marker to the first "};" after it and
  // collects each single-quoted 'sha256-…' run. For every_page[] = {"'sha256-X='"}; it returns
  // {'sha256-X='}. With no marker it returns nothing.
  const auto begin = source.find("every_page[]");
  if (begin == std::string::npos) return {};
  const auto end = source.find("};", begin);
  std::vector<std::string> found;
  // When find returns npos, npos is not below end, so the loop stops.
  for (auto at = source.find("'sha256-", begin); at < end; at = source.find("'sha256-", at)) {
    const auto close = source.find('\'', at + 1);
    found.push_back(source.substr(at, close + 1 - at));
    at = close + 1;
  }
  return found;
}

// The page only references main.js by src, yet the table lists exactly the hash of main.js's
// bytes. Rewriting the script and running the tool again must replace that hash.
TEST(Embed, ChangedScriptGivesANewHashOnRebuild) {
  TempFolder folder;
  write_file(folder / "ui/index.html", "<script src=\"main.js\"></script>");
  write_file(folder / "ui/main.js", "console.log(1);\n");
  const auto out = folder / "asset_table.cpp";
  const std::string arguments =
      "assets " + out.string() + " --folder /=" + (folder / "ui").string();

  ASSERT_EQ(run_tool(arguments).status, 0);
  const auto first = every_page_sources(read_file(out));
  ASSERT_EQ(first, std::vector<std::string>{sha256_hash_source("console.log(1);\n")});

  write_file(folder / "ui/main.js", "console.log(2);\n");
  ASSERT_EQ(run_tool(arguments).status, 0);
  const auto second = every_page_sources(read_file(out));
  ASSERT_EQ(second, std::vector<std::string>{sha256_hash_source("console.log(2);\n")});
  EXPECT_NE(first, second);
}

TEST(Embed, UnchangedInputsLeaveTheOutputUntouched) {
  TempFolder folder;
  write_file(folder / "ui/main.js", "x");
  const auto out = folder / "asset_table.cpp";
  const std::string arguments =
      "assets " + out.string() + " --folder /=" + (folder / "ui").string();
  ASSERT_EQ(run_tool(arguments).status, 0);
  const auto stamp = std::filesystem::last_write_time(out);
  // Setting the stamp back an hour means any rewrite moves it forward, even on a file system with
  // coarse time resolution.
  std::filesystem::last_write_time(out, stamp - std::chrono::hours(1));
  ASSERT_EQ(run_tool(arguments).status, 0);
  // The second run, with the same inputs, must leave the file unwritten.
  EXPECT_EQ(std::filesystem::last_write_time(out), stamp - std::chrono::hours(1));
}

}  // namespace
}  // namespace vornix::embed
