/*
 * Tests the compiled-in language catalogs. The embedded texts must equal the locale files byte for
 * byte and be pretty-printed with the same 42 keys in order. A preferred-language list picks
 * Spanish or English, and translate_in resolves a key through the platform variant, the plain key
 * and the English catalog. The process-wide path, load_catalogs and translate over a fake
 * application handle, must load once, keep the first application's language and hand out views
 * into the same storage across threads. parse_catalog accepts only a flat object of string values,
 * and every rejection raises a FatalError.
 */
#include "vornix/i18n/catalogs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "i18n/catalog_json.hpp"
#include "support/fake_app.hpp"
#include "support/temp_folder.hpp"
#include "vornix/base/fatal.hpp"

namespace vornix::i18n {
namespace {

// The 42 keys in catalog order.
constexpr std::array<std::string_view, 42> KEYS = {"device.microphone",
                                                   "state.off",
                                                   "state.on",
                                                   "state.turningOn",
                                                   "body.off",
                                                   "body.on",
                                                   "body.turningOn",
                                                   "issue.permission.title",
                                                   "issue.permission.body",
                                                   "issue.permission.body.linux",
                                                   "issue.permission.action.macos",
                                                   "issue.permission.action.windows",
                                                   "issue.driver.title",
                                                   "issue.driver.title.windows",
                                                   "issue.driver.title.linux",
                                                   "issue.driver.body",
                                                   "issue.driver.body.windows",
                                                   "issue.driver.body.linux",
                                                   "issue.driver.action.macos",
                                                   "issue.driver.action.windows",
                                                   "issue.noMicrophone.title",
                                                   "issue.noMicrophone.body",
                                                   "issue.failure.title",
                                                   "issue.failure.body",
                                                   "mic.none",
                                                   "mic.change",
                                                   "picker.label",
                                                   "picker.systemDefault",
                                                   "picker.searching",
                                                   "picker.empty",
                                                   "power.turnOn",
                                                   "power.turnOff",
                                                   "meter.label",
                                                   "meter.value",
                                                   "tray.open",
                                                   "tray.turnOn",
                                                   "tray.turnOff",
                                                   "tray.about",
                                                   "tray.quit",
                                                   "tray.tooltipOn",
                                                   "tray.tooltipOff",
                                                   "system.microphoneUsage"};

// Turns a brace list of C strings into an owning vector so cases can be written inline; an empty
// list gives an empty vector.
std::vector<std::string> tags(std::initializer_list<const char*> list) {
  return {list.begin(), list.end()};
}

// Only "es" gives Spanish; any other code, including a misspelled one, builds English catalogs.
Catalogs catalogs_for(std::string_view code) {
  return build_catalogs(tags({code == "es" ? "es" : "en"}));
}

// The byte counts pin the exact embedded texts, so editing a locale file means updating its count
// here.
TEST(Catalogs, CompiledInTextsAreTheFilesWithTheirSizes) {
  struct Case {
    std::string_view code;
    std::size_t bytes;
  };
  // Index 0 must be English and index 1 Spanish; later tests read CATALOG_TABLE[0] and
  // CATALOG_TABLE[1] by those positions.
  const Case cases[] = {{"en", 2033}, {"es", 2085}};
  ASSERT_EQ(CATALOG_TABLE.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].code);
    EXPECT_EQ(CATALOG_TABLE[i].code, cases[i].code);
    EXPECT_EQ(CATALOG_TABLE[i].text.size(), cases[i].bytes);
    // The locale file is read at test time and compared with the compiled-in text, so a build made
    // before the file was edited fails here.
    const auto file = std::filesystem::path(VORNIX_SOURCE_DIR) / "app/locales" /
                      (std::string(cases[i].code) + ".json");
    EXPECT_EQ(CATALOG_TABLE[i].text, vornix::testing::read_file(file));
  }
}

// Rebuilds each catalog from its parsed members in one fixed layout: two-space indent, one member
// per line, a comma after all but the last, then a closing brace and newline. Comparing that with
// the raw text makes any other whitespace or key order fail. Values are pasted back unchanged, so
// this holds only if read_catalog_members returns them in the form they have in the file.
TEST(Catalogs, BothHoldTheKeysInOrderPrettyPrinted) {
  for (const CatalogSource& catalog : CATALOG_TABLE) {
    SCOPED_TRACE(catalog.code);
    const auto members = detail::read_catalog_members(catalog.text);
    ASSERT_TRUE(members.has_value()) << members.error();
    ASSERT_EQ(members->size(), KEYS.size());
    std::string printed = "{\n";
    for (std::size_t i = 0; i < KEYS.size(); ++i) {
      // Reports the member's 1-based position when a key is out of place.
      EXPECT_EQ((*members)[i].first, KEYS[i]) << "member " << i + 1;
      printed += "  \"" + (*members)[i].first + "\": \"" + (*members)[i].second + "\"";
      // For the 42nd member (i = 41), 42 < 42 is false, so it ends with a bare newline instead of
      // a comma.
      printed += i + 1 < KEYS.size() ? ",\n" : "\n";
    }
    printed += "}\n";
    EXPECT_EQ(catalog.text, printed);
  }
}

// The cases fix the rules: the first tag whose language part is es or en decides, so
// ["de_DE.UTF-8", "en_US.UTF-8", "es_ES.UTF-8"] gives "en". Case is ignored, and "-", "_", "." and
// "@" end the language part. Tags such as "C", "POSIX", "pt-BR", "-es" and "esperanto" are passed
// over, and with no match English is chosen.
TEST(Catalogs, LanguageChoiceOverPreferredLanguages) {
  struct Case {
    std::vector<std::string> preferred;
    std::string_view chosen;
  };
  const Case cases[] = {
      {tags({"es-419", "en-US"}), "es"},
      {tags({"fr-CA", "en-CA"}), "en"},
      {tags({"pt-BR"}), "en"},
      {tags({"EN-GB"}), "en"},
      {tags({"ES"}), "es"},
      {tags({"es_ES"}), "es"},
      {tags({"-es", "fr"}), "en"},
      {tags({"-es", "es"}), "es"},
      {tags({"zh-Hans-CN"}), "en"},
      {tags({}), "en"},
      {tags({""}), "en"},
      // POSIX locale names as the environment gives them.
      {tags({"es_ES.UTF-8"}), "es"},
      {tags({"es_MX.utf8"}), "es"},
      {tags({"es@euro"}), "es"},
      {tags({"es.UTF-8"}), "es"},
      {tags({"pt_BR", "es_ES.UTF-8"}), "es"},
      {tags({"C"}), "en"},
      {tags({"C.UTF-8", "es"}), "es"},
      {tags({"POSIX"}), "en"},
      {tags({"de_DE.UTF-8", "en_US.UTF-8", "es_ES.UTF-8"}), "en"},
      {tags({"esperanto", "es"}), "es"},
  };
  for (const Case& c : cases) {
    std::string trace;
    // Brackets around each tag keep an empty tag visible as [] in the trace, while an empty list
    // traces as nothing.
    for (const auto& tag : c.preferred) trace += "[" + tag + "]";
    SCOPED_TRACE(trace);
    EXPECT_EQ(choose_language(c.preferred), c.chosen);
    // build_catalogs must agree with choose_language and carry the chosen catalog's raw text as
    // well.
    const Catalogs catalogs = build_catalogs(c.preferred);
    EXPECT_EQ(catalogs.language, c.chosen);
    EXPECT_EQ(catalogs.text, c.chosen == "es" ? CATALOG_TABLE[1].text : CATALOG_TABLE[0].text);
  }
}

// Both maps hold every key. For Spanish, chosen is Spanish and fallback English, while for English
// the two maps are equal.
TEST(Catalogs, ChosenAndFallbackMaps) {
  const Catalogs spanish = catalogs_for("es");
  EXPECT_EQ(spanish.chosen.size(), 42u);
  EXPECT_EQ(spanish.fallback.size(), 42u);
  EXPECT_EQ(spanish.chosen.at("tray.quit"), "Salir de Vornix");
  EXPECT_EQ(spanish.fallback.at("tray.quit"), "Quit Vornix");
  const Catalogs english = catalogs_for("en");
  EXPECT_EQ(english.chosen, english.fallback);
}

// Lookup order as the cases show it: the key with "." and the platform appended is tried before
// the plain key. Variants of other platforms are never used, and a key found nowhere comes back as
// it was given. For example, "issue.driver.action" on linux has neither a ".linux" variant nor a
// plain entry, so it returns itself.
TEST(Catalogs, TranslateUnderBothPlatformWords) {
  struct Case {
    std::string_view language;
    std::string_view platform;
    std::string_view key;
    std::string_view text;
  };
  const Case cases[] = {
      // A variant without its plain key.
      {"en", "macos", "issue.driver.action", "Download"},
      {"es", "macos", "issue.driver.action", "Descargar"},
      {"en", "linux", "issue.driver.action", "issue.driver.action"},
      {"en", "macos", "issue.permission.action", "Open Settings"},
      {"es", "windows", "issue.permission.action", "Abrir Configuración"},
      // The platform's variant wins over the plain key.
      {"en", "linux", "issue.driver.title", "No sound server"},
      {"es", "linux", "issue.driver.title", "Sin servidor de audio"},
      {"en", "linux", "issue.permission.body", "Check microphone access in your system settings."},
      {"es", "linux", "issue.driver.body", "Vornix necesita PulseAudio o PipeWire activo."},
      // Other platforms' variants are never chosen.
      {"en", "macos", "issue.driver.title", "Driver missing"},
      {"en", "macos", "issue.driver.body", "Reinstall Vornix to restore {mic}."},
      // Plain keys, accents kept.
      {"es", "linux", "tray.quit", "Salir de Vornix"},
      {"es", "macos", "tray.quit", "Salir de Vornix"},
      {"es", "linux", "device.microphone", "Micrófono Vornix"},
      {"en", "linux", "device.microphone", "Vornix Microphone"},
      {"es", "linux", "tray.tooltipOff", "Vornix - Apagado"},
      {"es", "linux", "tray.about", "Sobre Vornix"},
      // A variant key asked for directly.
      {"en", "linux", "issue.driver.title.windows", "VB-CABLE missing"},
      // Unknown keys come back unchanged.
      {"en", "linux", "no.such.key", "no.such.key"},
      {"es", "macos", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + std::string(c.platform) + " " +
                 std::string(c.key));
    EXPECT_EQ(translate_in(catalogs_for(c.language), c.key, c.platform), c.text);
  }
}

// Erasing entries from the Spanish map stands for a Spanish catalog that lacks them, leaving only
// the English map to answer.
TEST(Catalogs, TranslateFallsBackToEnglishForKeysOnlyEnglishHas) {
  Catalogs catalogs = catalogs_for("es");
  catalogs.chosen.erase("tray.open");
  catalogs.chosen.erase("issue.driver.title.linux");
  EXPECT_EQ(translate_in(catalogs, "tray.open", "linux"), "Show full view");
  // The chosen catalog's plain key comes before the English platform variant.
  EXPECT_EQ(translate_in(catalogs, "issue.driver.title", "linux"), "Falta el driver");
  // With both Spanish candidates gone, the English linux variant is found before the English plain
  // key.
  catalogs.chosen.erase("issue.driver.title");
  EXPECT_EQ(translate_in(catalogs, "issue.driver.title", "linux"), "No sound server");
}

// The fake application's languages are read past "C" to Spanish, and PLATFORM is linux here, so
// translate picks ".linux" variants.
TEST(Catalogs, ChosenOnceFromTheShellsLanguagesAndPreferringLinuxVariants) {
  vornix::testing::FakeApp spanish({"C", "es_ES.UTF-8", "en_US.UTF-8"});
  EXPECT_EQ(PLATFORM, "linux");
  // The view is kept so that its address can be compared after a second application asks.
  const std::string_view text = translate(spanish.handle(), "issue.driver.title");
  EXPECT_EQ(text, "Sin servidor de audio");
  EXPECT_EQ(translate(spanish.handle(), "tray.quit"), "Salir de Vornix");
  EXPECT_EQ(translate(spanish.handle(), "issue.driver.action"), "issue.driver.action");
  EXPECT_EQ(load_catalogs(spanish.handle()).language, "es");
  EXPECT_EQ(load_catalogs(spanish.handle()).text, CATALOG_TABLE[1].text);
  // Once per process: another application's languages change nothing, and the texts stay where
  // they are.
  vornix::testing::FakeApp english({"en"});
  // Once catalogs exist, load_catalogs ignores a later handle's languages.
  EXPECT_EQ(load_catalogs(english.handle()).language, "es");
  // The same data pointer shows that translate hands out views into the stored catalogs and that
  // nothing was rebuilt.
  EXPECT_EQ(translate(english.handle(), "issue.driver.title").data(), text.data());
}

// Eight threads race to be the first user. All must see one Catalogs object and one text address,
// so loading happens exactly once.
TEST(Catalogs, LoadedOnceForConcurrentFirstUsers) {
  vornix::testing::FakeApp app({"es-419"});
  const auto handle = app.handle();
  std::vector<const Catalogs*> seen(8, nullptr);
  std::vector<std::string_view> texts(8);
  {
    // The jthreads join when this scope closes, so seen and texts are fully written before the
    // checks below.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // Each thread writes only its own index, so the shared vectors need no lock.
      threads.emplace_back([&, i] {
        texts[i] = translate(handle, "tray.quit");
        seen[i] = &load_catalogs(handle);
      });
    }
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(texts[i], "Salir de Vornix");
    EXPECT_EQ(texts[i].data(), texts[0].data());
  }
}

// An empty language list falls through to English, and linux variants still win over plain keys.
TEST(Catalogs, NoLanguagesAtAllMeansEnglish) {
  vornix::testing::FakeApp app(std::vector<std::string>{});
  EXPECT_EQ(load_catalogs(app.handle()).language, "en");
  EXPECT_EQ(translate(app.handle(), "tray.tooltipOff"), "Vornix - Off");
  EXPECT_EQ(translate(app.handle(), "issue.driver.title"), "No sound server");
}

// The cases show the rules. Space, tab, CR and LF may surround the object. A form feed, a
// byte-order mark, a trailing comma, a comment, content after the object, invalid UTF-8 and any
// non-string value are all refused.
TEST(Catalogs, ParseCatalogAcceptsOnlyAFlatObjectOfStrings) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {R"({"a": "x", "b": "y"})", true},
      {" \t\r\n{}\n\r\t ", true},
      {R"({"a": "caf\u00e9"})", true},
      {R"({"a": 1})", false},
      {R"({"a": null})", false},
      {R"({"a": true})", false},
      {R"({"a": ["x"]})", false},
      {R"({"a": {"b": "x"}})", false},
      {R"(["a"])", false},
      {R"("a")", false},
      {"", false},
      {R"({"a": "x"} {})", false},
      {R"({"a": "x",})", false},
      {"\xEF\xBB\xBF{}", false},
      {"\f{}", false},
      {"{\"a\": \"\xC3\x28\"}", false},
      {R"({"a": "x"} // note)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    if (c.valid) {
      EXPECT_NO_THROW(parse_catalog(c.text));
    } else {
      try {
        parse_catalog(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const vornix_base::FatalError& error) {
        // Every rejection throws FatalError with this one fixed message, whatever the fault, so
        // the message says nothing about the input.
        EXPECT_STREQ(error.what(), "catalogs are validated at build time");
      }
    }
  }
  EXPECT_EQ(parse_catalog(R"({"a": "caf\u00e9", "b": ""})"),
            (CatalogMap{{"a", "café"}, {"b", ""}}));
}

}  // namespace
}  // namespace vornix::i18n
