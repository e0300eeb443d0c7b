// The one reader of password forms, and the property every user of it relies on: whatever the
// reader finds, the masked text no longer holds.
#include "src/utils/password_tags.h"

#include <random>

#include <gtest/gtest.h>

#include "src/engine/newznab_poller.h"
#include "src/engine/password_detect.h"
#include "src/utils/http_client.h"
#include "src/utils/nzb_handler.h"
#include "src/utils/nzblnk_parser.h"
#include "src/utils/password_generator.h"
#include "src/utils/paths.h"
#include "src/utils/secret_mask.h"
#include "src/utils/text_format.h"
#include "tests/support/name_controls.h"

namespace nimbex::pwtags {
namespace {

size_t count_of(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string_view::npos; ++pos) ++n;
    return n;
}

// Whether `out`, a masker's output for `text`, shows a piece of `pw`: four bytes of it in a row
// (all of it when shorter) that `out` holds, both read decoded once, more often than `text` does
// once `pw` is cut from it.
bool shows_piece(std::string_view out, std::string_view pw, std::string_view text, bool plus_is_blank = false) {
    std::string rest = percent_decode_once(text, plus_is_blank).text;
    if (const size_t at = rest.find(pw); at != std::string::npos) rest.erase(at, pw.size());
    const std::string shown = percent_decode_once(out, plus_is_blank).text;
    const size_t n = std::min<size_t>(4, pw.size());
    for (size_t i = 0; n > 0 && i + n <= pw.size(); ++i)
        if (count_of(shown, pw.substr(i, n)) > count_of(rest, pw.substr(i, n))) return true;
    return false;
}

// Whether `pw` may stand in `text` outside its tag: it stands more than once, as written or
// decoded once, or holds an escape (so decoding gave it from another place).
bool stands_elsewhere(std::string_view pw, std::string_view text) {
    const std::string decoded = percent_decode_once(text).text;
    return count_of(text, pw) > 1 || count_of(decoded, pw) > 1 ||
           (percent_decode_once(pw).text != pw && count_of(decoded, pw) > 0);
}

class PasswordTags : public ::testing::Test {
protected:
    void TearDown() override { secrets::forget_all(); }
};

// One row per form: the form the reader names, the password, and the name without its tag.
struct FormRow {
    const char* name;
    Form form;
    const char* password;
    const char* stripped;
};
const FormRow kForms[] = {
    {"Show {{ Pw-dbl-1 }}", Form::DoubleBrace, "Pw-dbl-1", "Show"},
    {"Show {Pw-sgl-2}", Form::SingleBrace, "Pw-sgl-2", "Show"},
    {"Show [Pw-brk-3] ", Form::EndBracket, "Pw-brk-3", "Show "},
    {"Show (PW=Pw-par-4)", Form::ParenPw, "Pw-par-4", "Show"},
    {"Show (pass - Pw pas 5) x", Form::ParenPass, "Pw pas 5", "Show x"},
    {"Show.pw=Pw-dot-6.x", Form::DotPw, "Pw-dot-6", "Show.x"},
    {"Show_PASS-Pwdps7 x", Form::DotPass, "Pwdps7", "Show x"},
    {"Show-passPwDsh8!", Form::DashPass, "PwDsh8!", "Show"},
};

TEST_F(PasswordTags, EveryFormOfTheTableIsReadDetectedAndStripped) {
    for (const auto& r : kForms) {
        const auto hits = read(r.name);
        ASSERT_FALSE(hits.empty()) << r.name;
        EXPECT_EQ(hits.front().form, r.form) << r.name;
        EXPECT_EQ(first_password(r.name).password, r.password) << r.name;
        EXPECT_EQ(detect_password(std::string("/in/") + r.name + ".nzb"), r.password) << r.name;
        EXPECT_EQ(strip(r.name), r.stripped) << r.name;
    }
    // The table's own examples name their form.
    for (const auto& f : forms()) {
        const auto hits = read(f.example);
        ASSERT_FALSE(hits.empty()) << f.example;
        EXPECT_EQ(hits.front().form, f.form) << f.example;
    }
}

// A name without its tags carries no control and no byte that is not UTF-8.
TEST_F(PasswordTags, StrippedNamesCarryNothingInvisible) {
    for (const auto& c : testing::name_controls())
        EXPECT_EQ(strip_password_tags("Show " + c.utf8 + "x {{ pw }}"), "Show _x") << c.label;
    for (const auto& bad : testing::not_utf8())
        EXPECT_EQ(strip_password_tags("Show " + bad.bytes + "x {{ pw }}"), "Show " + bad.shown + "x") << bad.label;
}

// Where a regular expression would read a name in a way that is easy to get wrong, the reader
// reads it that way, and the masker hides what it reads. The passwords of user info and links
// are fences for every reader: a tag that runs into one is no tag for detection, stripping or any
// masker, in the name as written and decoded once. No masker shows a piece of what detection
// finds, in the name and in a link that carries it as its title.
TEST_F(PasswordTags, ReaderAndMaskerReadEdgesAlike) {
    struct Case {
        const char* stem;
        std::optional<std::string> pw;
        const char* masked;              // mask_nzb_reference of stem + ".nzb"
        const char* stripped = nullptr;  // strip(stem), where the row shows it
    };
    // Every byte a generated password may hold: none makes a fence (each needs a ":", as written
    // or from a "%3A"), so the upload side's tag always gives its password back.
    const std::string alphabet =
        std::string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") + SAFE_SPECIAL_CHARS;
    const std::string upload_tag = paths::stem(NZBHandler::tagged_name("Show.nzb", alphabet));
    const Case cases[] = {
        {"{{}}x}}", "}}x", "{{***}}.nzb"},
        {"a {{p\rw}}", "p\rw", "a {{***}}.nzb"},
        {"a {{p\nw}} b", std::nullopt, "a {{p\nw}} b.nzb"},
        {"{{{a}}", "{a", "{{***}}.nzb"},
        {"{{}}Name", "{", "{***}}Name.nzb"},
        {"x (pw==)", "=", "x (pw=***).nzb"},
        {"x (pw=)", std::nullopt, "x (pw=).nzb"},
        {"x.pw=-.y", "-", "x.pw=***.y.nzb"},
        {"x.pw_ .y", std::nullopt, "x.pw_ .y.nzb"},
        {"Pct%20%7B%7Bsecret%7D%7D", "secret", "Pct%20%7B%7B***%7D%7D.nzb"},
        {"Once {{p%2541}}", "p%41", "Once {{***}}.nzb"},
        {"a {first} b {{second}}", "second", "a {***} b {{***}}.nzb"},
        {"show [1080p]", std::nullopt, "show [1080p].nzb"},
        // A link's password runs to the end of a name: the bracket, the brace and the word after
        // it are part of it.
        {"Show [secret nzblnk:?p=x]", std::nullopt, "Show [secret nzblnk:?p=***", "Show [secret nzblnk:?p=x]"},
        {"Show [secret nzblnk:x]", "secret nzblnk:x", "Show [***].nzb", "Show"},
        {"Show {2024 nzblnk:?t=a&h=b&p=pass}word123", std::nullopt, "Show {2024 nzblnk:?t=a&h=b&p=***",
         "Show {2024 nzblnk:?t=a&h=b&p=pass}word123"},
        {"Show (pw 2024 nzblnk:?t=a&p=pass)word123", std::nullopt, "Show (pw 2024 nzblnk:?t=a&p=***",
         "Show (pw 2024 nzblnk:?t=a&p=pass)word123"},
        // A user info's password runs to its "@": no "-pass", "{{" or "(pw" inside starts a tag.
        {"https://bob:super-password@idx.example/rss?t=1", std::nullopt, "https://bob:***@idx.example/rss?t=1.nzb",
         "https://bob:super-password@idx.example/rss?t=1"},
        {"https://bob:x{{y@idx.example/a}}", std::nullopt, "https://bob:***@idx.example/a}}.nzb",
         "https://bob:x{{y@idx.example/a}}"},
        {"https://bob:x(pw=y@idx.example/a)", std::nullopt, "https://bob:***@idx.example/a).nzb",
         "https://bob:x(pw=y@idx.example/a)"},
        // Percent-encoded: the fences as written hold in the decoded reading, and those only the
        // decoded reading shows hold in both.
        {"Show%20%5Bsecret%20nzblnk:?p=x%5D", std::nullopt, "Show%20%5Bsecret%20nzblnk:?p=***",
         "Show%20%5Bsecret%20nzblnk:?p=x%5D"},
        {"Show%20%5Bsecret%20nzblnk%3A%3Fp%3Dx%5D", std::nullopt, "Show%20%5Bsecret%20nzblnk%3A%3Fp%3D***",
         "Show%20%5Bsecret%20nzblnk%3A%3Fp%3Dx%5D"},
        {"Show%20%5Bsecret%20nzblnk%3Ax%5D", "secret nzblnk:x", "Show%20%5B***%5D.nzb", "Show"},
        {"Show%20%7B2024%20nzblnk:?t=a&h=b&p=pass%7Dword123", std::nullopt, "Show%20%7B2024%20nzblnk:?t=a&h=b&p=***",
         "Show%20%7B2024%20nzblnk:?t=a&h=b&p=pass%7Dword123"},
        {"Show%20%7B2024%20nzblnk%3A%3Ft%3Da%26h%3Db%26p%3Dpass%7Dword123", std::nullopt,
         "Show%20%7B2024%20nzblnk%3A%3Ft%3Da%26h%3Db%26p%3D***",
         "Show%20%7B2024%20nzblnk%3A%3Ft%3Da%26h%3Db%26p%3Dpass%7Dword123"},
        {"https://bob:x%7B%7By@idx.example/a%7D%7D", std::nullopt, "https://bob:***@idx.example/a%7D%7D.nzb",
         "https://bob:x%7B%7By@idx.example/a%7D%7D"},
        {"https%3A%2F%2Fbob%3Ax%7B%7By%40idx.example%2Fa%7D%7D", std::nullopt,
         "https%3A%2F%2Fbob%3A***%40idx.example%2Fa%7D%7D.nzb", "https%3A%2F%2Fbob%3Ax%7B%7By%40idx.example%2Fa%7D%7D"},
        {"https://bob:super%2Dpassword@idx.example/rss", std::nullopt, "https://bob:***@idx.example/rss.nzb",
         "https://bob:super%2Dpassword@idx.example/rss"},
        {"https://bob%3Apa{ss@idx}", std::nullopt, "https://bob%3A***@idx}.nzb", "https://bob%3Apa{ss@idx}"},
        // The upload side's tag with every byte the generator uses.
        {upload_tag.c_str(), alphabet, "Show {{ *** }}.nzb", "Show"},
    };
    for (const auto& c : cases) {
        secrets::forget_all();
        const auto found = first_password(c.stem);
        EXPECT_EQ(found.any ? std::optional<std::string>(found.password) : std::nullopt, c.pw) << c.stem;
        const std::string name = std::string(c.stem) + ".nzb";
        EXPECT_EQ(secrets::mask_nzb_reference(name), c.masked) << c.stem;
        if (c.stripped) {
            EXPECT_EQ(strip(c.stem), c.stripped) << c.stem;
        }
        std::vector<std::string> in_name = password_candidates_from_name(name);
        if (found.any) in_name.push_back(found.password);
        for (const std::string& pw : in_name) {
            secrets::forget_all();
            EXPECT_FALSE(shows_piece(secrets::mask(name), pw, name)) << c.stem << " / " << pw;
            EXPECT_FALSE(shows_piece(secrets::mask_nzb_reference(name), pw, name)) << c.stem << " / " << pw;
        }
        // The name as a link's title (an encoded name is the link's encoding of it), read as the
        // link parser gives it to detection.
        const std::string title = std::string_view(c.stem).find('%') == std::string_view::npos
                                      ? HttpClient::url_encode(c.stem)
                                      : std::string(c.stem);
        const std::string link = "nzblnk:?t=" + title + "&h=H&p=Link-pw";
        const auto parsed = parse_nzblnk(link);
        ASSERT_TRUE(parsed.has_value()) << c.stem;
        std::vector<std::string> in_link = passwords(parsed->title);
        in_link.push_back(parsed->password);
        for (const std::string& pw : in_link) {
            if (pw.empty()) continue;
            secrets::forget_all();
            EXPECT_FALSE(shows_piece(secrets::mask_nzblnk(link), pw, link, true)) << link << " / " << pw;
            EXPECT_FALSE(shows_piece(secrets::mask_nzb_reference(link), pw, link, true)) << link << " / " << pw;
            EXPECT_FALSE(shows_piece(secrets::mask(link), pw, link, true)) << link << " / " << pw;
        }
    }
    for (const char c : alphabet) EXPECT_TRUE(c != ':' && c != '%') << c;
    for (int i = 0; i < 2000; ++i) {
        const std::string pw = PasswordGenerator::auto_(4 + i % 13, true, true, true);
        EXPECT_EQ(pw.find_first_not_of(alphabet), std::string::npos) << pw;
        EXPECT_EQ(first_password(paths::stem(NZBHandler::tagged_name("Show.nzb", pw))).password, pw);
    }
}

// Passwords as the program meets them: in a file name, a path, an address, a link, a feed title
// and an argument list. Whatever the reader finds there, the masked text does not hold.
TEST_F(PasswordTags, WhatTheReaderFindsTheMaskedTextNeverHolds) {
    for (const auto& r : kForms) {
        const std::string pw = r.password;
        const std::string name = std::string(r.name) + ".nzb";
        const std::string encoded = HttpClient::url_encode(name);
        struct Where {
            std::string text;
            std::optional<std::string> found;
        };
        const std::string title = HttpClient::url_encode(r.name);
        const std::string link = "nzblnk:?t=" + title + "&h=H&p=it's my secret";
        const Where places[] = {
            {"/home/u/" + name, detect_password("/home/u/" + name)},
            {"http://idx.example/get/" + encoded, detect_password(encoded)},
            {link, first_password(parse_nzblnk(link)->title).password},
            {link, parse_nzblnk(link)->password},
            {r.name, detect_password(NewznabPoller::nzb_file_name(r.name))},
        };
        for (const auto& w : places) {
            ASSERT_TRUE(w.found.has_value()) << w.text;
            secrets::forget_all();
            const std::string masked = secrets::mask_nzb_reference(w.text);
            EXPECT_EQ(masked.find(*w.found), std::string::npos) << w.text << " -> " << masked;
            // Learned: the password is hidden wherever a later log line shows it.
            EXPECT_EQ(secrets::mask("then: " + *w.found + " ."), "then: *** .") << w.text;
        }
        EXPECT_EQ(detect_password(encoded), pw) << encoded;
    }
}

// Random names built from the characters the forms are made of: every password detection or the
// candidates give is gone from the masked text (where the text holds it once, at its tag).
TEST_F(PasswordTags, RandomNamesNeverKeepAFoundPassword) {
    const std::vector<std::string> pieces = {"{",   "}",   "{{",   "}}",  "[",  "]",   "(",  ")",    "(pw",  "(pass",
                                             ".pw", "_pass", "-pass", "=",  "-",  "_",   ".",  " ",    "\r",   "\n",
                                             "%7B", "%7D", "%20",  "%7b", "Ab", "xY9", "Q!", "2021", "1080p", "/"};
    std::mt19937 rng(20240611);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int n = 1 + static_cast<int>(rng() % 14);
        for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
        std::vector<std::string> found = password_candidates_from_name(text + ".nzb");
        if (auto d = detect_password(text + ".nzb"); d && !d->empty()) found.push_back(*d);
        secrets::forget_all();
        const std::string masked = secrets::mask_nzb_reference(text + ".nzb");
        for (const auto& p : found) {
            // A password that stands more than once (as written or decoded) may stand outside its tag too.
            if (p.find('*') != std::string::npos || count_of(text + ".nzb", p) > 1 ||
                count_of(percent_decode_once(text + ".nzb").text, p) > 1)
                continue;
            EXPECT_EQ(masked.find(p), std::string::npos) << "text: [" << text << "] password: [" << p << "] masked: ["
                                                         << masked << "]";
        }
    }
}

// Names that also hold the pieces of user info and links, plain and encoded: whatever detection
// finds (in the whole text, in a path's file name, in the title and header of the link the text
// is) or the candidates give, no masker shows a piece of (the link masker where the text is a
// link). The second set builds links whose fields hold tags, "+", and escapes encoded twice.
TEST_F(PasswordTags, RandomNamesWithFencesNeverShowAFoundPassword) {
    const std::vector<std::string> names = {"{",   "}",   "{{",  "}}",      "[",   "]",   "(pw ",   "(pass=", ".pw=",
                                            "-pass", " ", "Ab",  "xY9Q",    "nzblnk:", "NZBLNK:", "?p=", "p=", "t=",
                                            "%3A", "%26", "%7B", "%7D",     "%3F", "%40", "https://", "u:", "@",
                                            "/",   "h.",  "%2F"};
    const std::vector<std::string> links = {"{",    "}}",    "[",     "]",     "(pw+", ".pw=",  "_pass=", "-pass",
                                            "+",    "&",     "&t=",   "&h=",   "&%74=", "&p=",  "&g=",    "xY9Q",
                                            "Ab",   "/",     ".nzb",  "%7B",   "%7D",   "%257B", "%257D", "%2528pw+",
                                            "%29",  "%2529", "%0A",   "%2B",   "%252B", "%5D",  "%255D",  "%20",
                                            "\x1F", "\xC2\x85", "%C2%85", "%FF",  "\xE3\x80\x80"};
    std::mt19937 rng(20261219);
    // Each masker's output, none knowing what another learned.
    auto masked = [](const std::string& text) {
        std::vector<std::string> outs;
        for (auto masker : {secrets::mask, secrets::mask_nzb_reference}) {
            secrets::forget_all();
            outs.push_back(masker(text));
        }
        if (text::lower(text.substr(0, 7)) == "nzblnk:") {
            secrets::forget_all();
            outs.push_back(secrets::mask_nzblnk(text));
        }
        return outs;
    };
    for (int round = 0; round < 40000; ++round) {
        const bool link = round % 2 == 1;
        const std::vector<std::string>& pieces = link ? links : names;
        std::string text = link ? "nzblnk:?" + std::string(round % 4 == 1 ? "t=" : "h=") : "";
        const int n = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
        const std::string name = text + ".nzb";
        std::vector<std::string> in_text = passwords(text), in_path = password_candidates_from_name(name);
        if (const Found f = first_password(text); f.any) in_text.push_back(f.password);
        if (auto d = detect_password(name)) in_path.push_back(*d);
        // The link's title and header are names detection reads: their text is the link's.
        std::vector<std::string> in_link;
        if (const auto parsed = parse_nzblnk(text)) {
            for (const std::string* field : {&parsed->title, &parsed->header}) {
                for (std::string& p : passwords(*field)) in_link.push_back(std::move(p));
                if (const Found f = first_password(*field); f.any) in_link.push_back(f.password);
            }
        }
        const std::vector<std::string> outs = masked(text);
        for (const auto& p : in_text) {
            if (p.empty() || p.find('*') != std::string::npos || stands_elsewhere(p, text)) continue;
            for (const std::string& out : outs)
                EXPECT_FALSE(shows_piece(out, p, text)) << "[" << text << "] [" << p << "] -> [" << out << "]";
        }
        secrets::forget_all();
        const std::string of_path = secrets::mask_nzb_reference(name);
        for (const auto& p : in_path) {
            if (p.empty() || p.find('*') != std::string::npos || stands_elsewhere(p, name)) continue;
            EXPECT_FALSE(shows_piece(of_path, p, name)) << "[" << name << "] [" << p << "] -> [" << of_path << "]";
        }
        // A title's password may stand in the link encoded twice: it is looked for in the link as
        // the parser decodes its values, decoded once more.
        auto as_parsed = [](const std::string& link) { return paths::replace_controls(HttpClient::url_decode(link, true)); };
        const std::string parsed_text = as_parsed(text);
        for (const std::string& out : outs) {
            for (const auto& p : in_link) {
                if (p.empty() || p.find('*') != std::string::npos || stands_elsewhere(p, parsed_text)) continue;
                EXPECT_FALSE(shows_piece(as_parsed(out), p, parsed_text))
                    << "[" << text << "] [" << p << "] -> [" << out << "]";
            }
        }
    }
}

// A link field's value read as the link parser makes it a name, each byte with the stretch of the
// value it came from; decoding once agrees with the address decoder on plain ASCII.
TEST_F(PasswordTags, LinkValuesAreReadAsTheParserMakesThemNames) {
    const std::vector<std::string> pieces = {"a",        "%",    "%2",          "%41",           "%2B",     "+",
                                             "%25",      "%0A",  "\x1F",        "\x7F",          "%C2%85",  "\xC2\x85",
                                             "%FF",      "\xE3\x80", "\xE3\x80\x80", "%E2%80%8B",     "%F0%9F",  "\xF0\x9F\x98\x80",
                                             "%ED%A0%80", "%E0%80%80", "%F4%90%80", "x"};
    std::mt19937 rng(4711);
    for (int round = 0; round < 20000; ++round) {
        std::string v;
        const int n = 1 + static_cast<int>(rng() % 10);
        for (int i = 0; i < n; ++i) v += pieces[rng() % pieces.size()];
        const LinkName name = link_name(v);
        ASSERT_EQ(name.text, paths::replace_controls(HttpClient::url_decode(v, true))) << v;
        ASSERT_EQ(name.from.size(), name.text.size()) << v;
        size_t last = 0;
        for (const auto& [b, e] : name.from) {
            ASSERT_TRUE(last <= b && b < e && e <= v.size()) << v;
            last = b;
        }
        const std::string once = percent_decode_once(v, true).text;
        if (std::all_of(once.begin(), once.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            ASSERT_EQ(once, HttpClient::url_decode(v, true)) << v;
        }
    }
}

// Spans that come in sorted runs, few or many, long or short, are sorted from where asked.
TEST_F(PasswordTags, SpansAreSortedFromWhereAsked) {
    std::mt19937 rng(99);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::pair<size_t, size_t>> spans;
        const size_t runs = 1 + rng() % 60, from = rng() % 8;
        for (size_t i = 0; i < from; ++i) spans.emplace_back(1000 - i, 1001);  // left as they are
        for (size_t r = 0; r < runs; ++r) {
            size_t at = rng() % 500;
            for (size_t n = rng() % 6; n > 0; --n) {
                at += rng() % 9;
                spans.emplace_back(at, at + rng() % 5);
            }
        }
        auto expected = spans;
        std::sort(expected.begin() + static_cast<std::ptrdiff_t>(std::min(from, expected.size())), expected.end());
        sort_spans(spans, from);
        ASSERT_EQ(spans, expected) << round;
    }
}

// Every reader runs in time proportional to its input: a megabyte of each hostile pattern would
// take hours at the square of its length (64 KB of "%7B%7B " once took 5 s), far past the test's
// time-out; in a single pass it takes a moment.
TEST_F(PasswordTags, HostileMegabytesAreReadInOnePass) {
    const char* patterns[] = {"%7B%7B ", "{{ ", "{{a", "{ ", "(pw ", "(pass==", ".pw=", "_pass_ ", "-pass", "[", "}}",
                              "%7b%7b%20", "{{abcd}} ", "nzblnk:", "(pw nzblnk:?t=a) ", "nzblnk:?p=x&", "a://b:c d@e ",
                              "nzblnk:?t=a b&h=c ", "nzblnk:x a ", " &p=x", "a://b:c'/", "a://b:c'd ", "{x ?key=a} "};
    for (const char* pat : patterns) {
        std::string big;
        while (big.size() < (1u << 20)) big += pat;
        big += "}})%7D%7D";  // a far close for every opening
        const std::string masked = secrets::mask_nzb_reference(big);
        EXPECT_GE(masked.size(), 1u) << pat;
        secrets::mask(big);
        detect_password(big + ".nzb");
        password_candidates_from_name(big + ".nzb");
        strip_password_tags(big);
        EXPECT_LE(NewznabPoller::nzb_file_name(big).size(), 204u) << pat;
        EXPECT_LE(cut_title(big, NewznabPoller::kMaxTitleBytes).size(), NewznabPoller::kMaxTitleBytes) << pat;
    }
    // Openings a line break keeps from their far close: every one of them may not search anew.
    // Sixteen megabytes: a search per opening would scan for about an hour.
    for (const char* pat : {"{{a\n", "{a\n", "(pw=a\n"}) {
        std::string big;
        while (big.size() < (16u << 20)) big += pat;
        big += "}})x";
        EXPECT_EQ(read(big).size(), 0u) << pat;
    }
    // Every "nzblnk:" of a reference may start a link: none may look for its first field's end anew.
    std::string links;
    while (links.size() < (16u << 20)) links += "nzblnk:";
    EXPECT_EQ(secrets::mask_nzb_reference(links + "&p=x").substr(links.size()), "&p=***");
    // In a line a link's fields may follow blanks: no link looks past the next one for them.
    std::string words;
    while (words.size() < (16u << 20)) words += "nzblnk:x a ";
    EXPECT_TRUE(fences(words, true).empty());
    EXPECT_EQ(fences(words + "&p=y", true), (std::vector<std::pair<size_t, size_t>>{{words.size() + 3, words.size() + 4}}));
}

// A title is cut at a character boundary, and a tag the cut would split goes whole.
TEST_F(PasswordTags, TitlesAreCutWithoutAPieceOfAPassword) {
    struct Case {
        std::string title;
        size_t max;
        std::string want;
    };
    const Case cases[] = {
        {"Short {{ pw }}", 100, "Short {{ pw }}"},
        {"Film {{ secret }} tail", 12, "Film "},
        {"Film %7B%7Bsecret%7D%7D tail", 15, "Film "},
        {"Film (pw=secret) tail", 12, "Film "},
        {"Film {{ secret }} tail", 19, "Film {{ secret }} t"},
        {"Caf\u00e9 {x}", 4, "Caf"},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_title(c.title, c.max), c.want) << c.title;
}

}  // namespace
}  // namespace nimbex::pwtags
