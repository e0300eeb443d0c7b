#include "src/utils/secret_mask.h"

#include <functional>

#include <gtest/gtest.h>

namespace nimbex::secrets {
namespace {

class SecretMask : public ::testing::Test {
protected:
    void TearDown() override { forget_all(); }
};

TEST_F(SecretMask, SecretsRecognisedByForm) {
    struct Case { const char* in; const char* want; };
    const Case cases[] = {
        {"https://user:hunter2@host/x", "https://user:***@host/x"},
        {"nntps://u:p@ss@news.example:563", "nntps://u:***@news.example:563"},
        {"see ftp://me:pw@h and http://a:b@c.", "see ftp://me:***@h and http://a:***@c."},
        {"http://host/api?apikey=abc123&mode=x", "http://host/api?apikey=***&mode=x"},
        {"http://h/?mode=queue&APIKEY=abc&output=json", "http://h/?mode=queue&APIKEY=***&output=json"},
        {"GET /x?t=5&token=zz#frag", "GET /x?t=***&token=***#frag"},
        {"u?api_key=1&key=2&password=3&pass=4&pw=5&secret=6&auth=7",
         "u?api_key=***&key=***&password=***&pass=***&pw=***&secret=***&auth=***"},
        {"?monkey=1&keys=2", "?monkey=1&keys=2"},
        {"https://idx.example/rss?t=2100&dl=1&r=0123abcd", "https://idx.example/rss?t=***&dl=1&r=***"},
        {"?rr=1&ref=2", "?rr=1&ref=2"},
        {"https://api.telegram.org/bot123456:AAE-x_y/sendMessage", "https://api.telegram.org/bot***/sendMessage"},
        {"https://api.telegram.org/bot123456:AAExy", "https://api.telegram.org/bot***"},
        {"/bottle/of/water", "/bottle/of/water"},
        {"https://discord.com/api/webhooks/1234/abcDEF-_x?wait=true",
         "https://discord.com/api/webhooks/1234/***?wait=true"},
        {"Authorization: Bearer abc.def\r\nHost: x", "Authorization: ***\r\nHost: x"},
        {"header authorization:Basic Zm9v", "header authorization:***"},
        {">> AUTHINFO PASS s3cr3t", ">> AUTHINFO PASS ***"},
        {"authinfo pass s3cr3t\nnext", "authinfo pass ***\nnext"},
        {"nzblnk:p=hunter2&h=x", "nzblnk:p=***&h=x"},
        {"open NZBLNK://p=s3cr3t&h=H now", "open NZBLNK://p=***&h=H now"},
        {"nzblnk:?h=H&%70=s3cr3t&g=a.b", "nzblnk:?h=H&%70=***&g=a.b"},
        {"'nzblnk:??h=H&p=pw'", "'nzblnk:??h=H&p=***'"},
        {"nzblnk:?h=p=x&pp=1&P=2", "nzblnk:?h=p=x&pp=1&P=2"},
        {"plain text without secrets: 100% done", "plain text without secrets: 100% done"},
        // Many of a kind in one text, an empty value before the next field.
        {"?key=&token=zz&t=1;pw=2 Authorization: a\nauthorization: b", "?key=&token=***&t=***;pw=*** Authorization: ***\nauthorization: ***"},
        {"/bot1:a/bot2:b /api/webhooks/1/x /api/webhooks/2/y", "/bot***/bot*** /api/webhooks/1/*** /api/webhooks/2/***"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mask(c.in), c.want) << c.in;
}

TEST_F(SecretMask, RememberedSecretsAndIdempotence) {
    remember("abc");  // too short: ignored
    remember("Secr3tPass");
    remember("Secr3tPassLonger");
    EXPECT_EQ(mask("abc x Secr3tPass y Secr3tPassLonger"), "abc x *** y ***");
    const std::string once = mask("https://u:Secr3tPass@h/?apikey=k1&x=Secr3tPass AUTHINFO PASS Secr3tPass");
    EXPECT_EQ(once, "https://u:***@h/?apikey=***&x=*** AUTHINFO PASS ***");
    EXPECT_EQ(mask(once), once);
    EXPECT_EQ(mask_url("https://a:b@h/p?token=q"), "https://a:***@h/p?token=***");
    forget_all();
    EXPECT_EQ(mask("Secr3tPass"), "Secr3tPass");
}

TEST_F(SecretMask, RememberedValuesNotPartsOfWords) {
    remember("word");
    remember("pw-1");
    EXPECT_EQ(mask("password error: the word is word."), "password error: the *** is ***.");
    EXPECT_EQ(mask("swordfish, 'word', {{ word }}, p=word"), "swordfish, '***', {{ *** }}, p=***");
    EXPECT_EQ(mask("pw-1x and x-pw-1 and (pw-1)"), "pw-1x and x-*** and (***)");
}

// The one rule for NZB names, paths and addresses: the password of a tag, plain or percent-encoded,
// becomes "***", and is remembered, so that it is hidden wherever it stands later.
TEST_F(SecretMask, PasswordTagsInEveryFormAndTheirPasswordsLearned) {
    struct Case { const char* in; const char* want; const char* learned; };
    const Case cases[] = {
        {"/home/u/Film.2024 {{ Pw-plain-1 }}.nzb", "/home/u/Film.2024 {{ *** }}.nzb", "Pw-plain-1"},
        {"Film {{Pw-tight-2}}.nzb", "Film {{***}}.nzb", "Pw-tight-2"},
        {"http://idx.example/get/Film%20%7B%7BPw-enc-3%7D%7D.nzb", "http://idx.example/get/Film%20%7B%7B***%7D%7D.nzb",
         "Pw-enc-3"},
        {"http://h/Film%20%7b%7b%20Pw%2Benc%20%7d%7d.nzb", "http://h/Film%20%7b%7b%20***%20%7d%7d.nzb", "Pw+enc"},
        {"['/tmp/a.nzb', '/tmp/b {{ Pw-fwd-5 }}.nzb']", "['/tmp/a.nzb', '/tmp/b {{ *** }}.nzb']", "Pw-fwd-5"},
        {"x {{ Pw-tag-6 }}.nzb nzblnk:?h=H&p=Pw-link-6", "x {{ *** }}.nzb nzblnk:?h=H&p=***", "Pw-tag-6"},
        // Not a tag: nothing to hide, nothing learned.
        {"{{ }} and {{\n secret }} and {{ unclosed", "{{ }} and {{\n secret }} and {{ unclosed", nullptr},
        {"100% of %7B%7B", "100% of %7B%7B", nullptr},
    };
    for (const auto& c : cases) {
        forget_all();
        EXPECT_EQ(mask_nzb_reference(c.in), c.want) << c.in;
        EXPECT_EQ(mask(c.in), c.want) << c.in;
        if (c.learned) {
            EXPECT_EQ(mask(std::string("the password is ") + c.learned), "the password is ***") << c.in;
        }
    }
    EXPECT_EQ(mask("secret"), "secret");
}

// NZB references only: every password form of a name, a whole link, a tag inside a link's title.
TEST_F(SecretMask, ReferencesHideEveryFormAndWholeLinks) {
    struct Case { const char* in; const char* want; const char* learned; };
    const Case cases[] = {
        {"/in/Show {Pw-sgl-1}.nzb", "/in/Show {***}.nzb", "Pw-sgl-1"},
        {"/in/Show [Pw-brk-2].nzb", "/in/Show [***].nzb", "Pw-brk-2"},
        {"/in/Show (pw=Pw-par-3).nzb", "/in/Show (pw=***).nzb", "Pw-par-3"},
        {"/in/Pct%20%7B%7BPw-pct-4%7D%7D.nzb", "/in/Pct%20%7B%7B***%7D%7D.nzb", "Pw-pct-4"},
        // A link's password runs to the next "&" or the end: blanks, quotes, "<", ">" and "`" included.
        {"nzblnk:?h=H&p=it's my secret", "nzblnk:?h=H&p=***", "it's my secret"},
        {"NZBLNK://?p=a <b> `c` \"d\"&h=H", "NZBLNK://?p=***&h=H", "a <b> `c` \"d\""},
        // An encoded "{{" in the title and a "}}" in the password are no tag: each field on its own.
        {"nzblnk:?t=Film%7B%7Bx&h=H&p=sec}}ret-tail", "nzblnk:?t=Film%7B%7Bx&h=H&p=***", "sec}}ret-tail"},
        {"nzblnk:?t=Film%20%7B%7BPw-title-5%7D%7D&h=H", "nzblnk:?t=Film%20%7B%7B***%7D%7D&h=H", "Pw-title-5"},
        {"nzblnk:?t=Film+%7B%7B+Pw+title+6+%7D%7D&h=H", "nzblnk:?t=Film+%7B%7B***%7D%7D&h=H", "Pw title 6"},
        {"nzblnk:?t=Film+(pw+Pw-plus-7)&h=H", "nzblnk:?t=Film+(pw+***)&h=H", "Pw-plus-7"},
    };
    for (const auto& c : cases) {
        forget_all();
        EXPECT_EQ(mask_nzb_reference(c.in), c.want) << c.in;
        EXPECT_EQ(mask(std::string("the password is ") + c.learned), "the password is ***") << c.in;
    }
    // A link inside a log line still runs only to the next blank (the end of a link in free text is unknown),
    // but the whole one logged before is known by then.
    forget_all();
    mask_nzb_reference("nzblnk:?h=H&p=it's my secret");
    EXPECT_EQ(mask("NZBLNK URI passed via CLI: nzblnk:?h=H&p=it's my secret..."), "NZBLNK URI passed via CLI: nzblnk:?h=H&p=***");
}

// Every password form, with nothing learned first: in a name, in a log line that shows one, and
// in a name that holds the word "nzblnk:" before its tag.
TEST_F(SecretMask, EveryFormHiddenWithNothingLearned) {
    const std::pair<const char*, const char*> tags[] = {
        {"{{ Pw-dbl-1 }}", "Pw-dbl-1"}, {"{Pw-sgl-2}", "Pw-sgl-2"},     {"[Pw-brk-3]", "Pw-brk-3"},
        {"(pw=Pw-par-4)", "Pw-par-4"},  {"(pass Pw-pas-5)", "Pw-pas-5"}, {"_pass=Pwdps6", "Pwdps6"},
        {".pw-Pwdot7", "Pwdot7"},       {"-passPwDsh8", "PwDsh8"},
    };
    for (const auto& [tag, pw] : tags) {
        const std::string name = std::string("Show ") + tag + ".nzb";
        const std::string texts[] = {
            name,
            "Added to the queue: /in/" + name + " (1.2 GB)\nnext line",
            "'" + name + "', 'other.nzb'",
            "Show nzblnk: " + std::string(tag) + ".nzb",
            std::string("nzblnk: ") + tag,
            std::string("Feed title: Show ") + tag + "\r\nnext line",
            std::string("Feed title: Show ") + tag + " \x1F\f\r\nnext line",  // the blanks a name may end with
        };
        for (const std::string& text : texts) {
            forget_all();
            EXPECT_EQ(mask(text).find(pw), std::string::npos) << text << " -> " << mask(text);
            forget_all();
            EXPECT_EQ(mask_nzb_reference(text).find(pw), std::string::npos) << text << " -> " << mask_nzb_reference(text);
        }
    }
    // A tag that holds the word: the whole password is hidden, and so is the link after it.
    forget_all();
    EXPECT_EQ(mask_nzb_reference("(pw=x nzblnk:?t=A) nzblnk:?t=B&p=Link-pw"), "(pw=***) nzblnk:?t=B&p=***");
    // What is no name's tag stays: a list a line ends with, a year, a bracket before more name.
    for (const char* plain : {"Received args: ['/tmp/a.nzb', 'b']", "Show [1080p].nzb", "Show [x].part01.rar ok",
                              "Show [x].Documentaries here", "[INFO] done", "Show [2021]"}) {
        forget_all();
        EXPECT_EQ(mask(plain), plain);
    }
}

// With nothing learned, mask() gives `by_mask` and the reference maskers `by_reference` (the link
// masker too, for a text that is a link), and each gives its text again for that text.
void expect_masked(const char* in, const char* by_mask, const char* by_reference) {
    forget_all();
    EXPECT_EQ(mask(in), by_mask) << in;
    EXPECT_EQ(mask(by_mask), by_mask) << in;
    forget_all();
    EXPECT_EQ(mask_nzb_reference(in), by_reference) << in;
    EXPECT_EQ(mask_nzb_reference(by_reference), by_reference) << in;
    if (std::string_view(in).substr(0, 7) == "nzblnk:") {
        forget_all();
        EXPECT_EQ(mask_nzblnk(in), by_reference) << in;
    }
}

// The passwords of user info and of links are found first, and no tag runs across them: a user
// info's password is hidden to its "@" whatever it holds, a link's to its "&" or end. Prose with
// an address in it keeps its words.
TEST_F(SecretMask, UserInfoAndLinkPasswordsComeBeforeTags) {
    struct Case { const char* in; const char* by_mask; const char* by_reference; };
    const Case cases[] = {
        // A tag's start inside a user info's password: the tag would run over the "@".
        {"https://bob:super-password@idx.example/rss?t=1", "https://bob:***@idx.example/rss?t=***",
         "https://bob:***@idx.example/rss?t=1"},
        {"https://bob:open{pw@idx.example/rss?q=}", "https://bob:***@idx.example/rss?q=}",
         "https://bob:***@idx.example/rss?q=}"},
        {"https://bob:x{{y@idx.example/a}}.nzb", "https://bob:***@idx.example/a}}.nzb", "https://bob:***@idx.example/a}}.nzb"},
        {"https://bob:x(pw=y@idx.example/a)", "https://bob:***@idx.example/a)", "https://bob:***@idx.example/a)"},
        // Quotes, blanks, "<", ">", "`" and "@" inside the password.
        {"https://bob:it's1secret@idx.example/rss", "https://bob:***@idx.example/rss", "https://bob:***@idx.example/rss"},
        {"GET https://bob:my secret@idx.example/rss failed", "GET https://bob:***@idx.example/rss failed",
         "GET https://bob:***@idx.example/rss failed"},
        {"nntps://bob:a<b>`c\"d@news.example:563 (SSL)", "nntps://bob:***@news.example:563 (SSL)",
         "nntps://bob:***@news.example:563 (SSL)"},
        {"nntps://bob:my p@ss@news.example:563 up", "nntps://bob:***@news.example:563 up",
         "nntps://bob:***@news.example:563 up"},
        {"https://bob:p@ss word@idx.example/rss", "https://bob:***@idx.example/rss", "https://bob:***@idx.example/rss"},
        {"https://bob:p@ss@idx.example/a@b", "https://bob:***@idx.example/a@b", "https://bob:***@idx.example/a@b"},
        // "/", "?" and "#" inside the password: what stands before them is no host and port.
        {"https://bob:pa/ss@idx.example/rss", "https://bob:***@idx.example/rss", "https://bob:***@idx.example/rss"},
        {"GET https://bob:pa?ss#x@idx.example/a@b failed", "GET https://bob:***@idx.example/a@b failed",
         "GET https://bob:***@idx.example/a@b failed"},
        {"https://bob:/secret@idx.example/rss", "https://bob:***@idx.example/rss", "https://bob:***@idx.example/rss"},
        {"https://idx.example:8080/a@b", "https://idx.example:8080/a@b", "https://idx.example:8080/a@b"},
        {"news://[::1]:119/<id@host>", "news://[::1]:119/<id@host>", "news://[::1]:119/<id@host>"},
        // Prose is no user info.
        {"Fetching https://idx.example failed: mail me at bob@example.com",
         "Fetching https://idx.example failed: mail me at bob@example.com",
         "Fetching https://idx.example failed: mail me at bob@example.com"},
        {"nntps://news.example:563 is down, mail me at bob@example.com",
         "nntps://news.example:563 is down, mail me at bob@example.com",
         "nntps://news.example:563 is down, mail me at bob@example.com"},
        {"see https://a:b@idx.example, or mail me at bob@example.com",
         "see https://a:***@idx.example, or mail me at bob@example.com",
         "see https://a:***@idx.example, or mail me at bob@example.com"},
        {"'https://idx.example/rss' or mail me at bob@example.com", "'https://idx.example/rss' or mail me at bob@example.com",
         "'https://idx.example/rss' or mail me at bob@example.com"},
        {"see https://a:b@idx.example or mail bob@example.com today/later",
         "see https://a:***@idx.example or mail bob@example.com today/later",
         "see https://a:***@idx.example or mail bob@example.com today/later"},
        {"is it https://a:b@idx.example or bob@example.com? no", "is it https://a:***@idx.example or bob@example.com? no",
         "is it https://a:***@idx.example or bob@example.com? no"},
        {"nntps://bob:my secret@news.example:563 mail bob@example.com",
         "nntps://bob:***@news.example:563 mail bob@example.com", "nntps://bob:***@news.example:563 mail bob@example.com"},
        {"nntps://bob:my pw\nmail me at bob@example.com", "nntps://bob:my pw\nmail me at bob@example.com",
         "nntps://bob:my pw\nmail me at bob@example.com"},
        // A tag that opens before a link and would close inside the link's password.
        {"Show {2024 nzblnk:?t=a&h=b&p=pass}word123", "Show {2024 nzblnk:?t=***&h=b&p=***",
         "Show {2024 nzblnk:?t=a&h=b&p=***"},
        {"Show (pw 2024 nzblnk:?t=a&p=pass)word123", "Show (pw 2024 nzblnk:?t=***&p=***",
         "Show (pw 2024 nzblnk:?t=a&p=***"},
        {"(Pw-x nzblnk:?t=A&p=B)", "(Pw-x nzblnk:?t=***&p=***", "(Pw-x nzblnk:?t=A&p=***"},
        {"Show%20%7B2024%20nzblnk:?t=a&p=pass%7Dword123", "Show%20%7B2024%20nzblnk:?t=***&p=***",
         "Show%20%7B2024%20nzblnk:?t=a&p=***"},
        {"nzblnk:?t=https://bob:super-password@idx.example/rss&h=H&p=x1", "nzblnk:?t=***&h=H&p=***",
         "nzblnk:?t=https://bob:***@idx.example/rss&h=H&p=***"},
        {"nzblnk:?t={2024&h=b&p=pass}word123", "nzblnk:?t=***&h=b&p=***", "nzblnk:?t={2024&h=b&p=***"},
        // A link in a link's title: its password runs to the title's end, as the title's detection reads it.
        {"nzblnk:?t=Show.{a.nzblnk:?p=x}y&h=H&p=z", "nzblnk:?t=***&h=H&p=***",
         "nzblnk:?t=Show.{a.nzblnk:?p=***&h=H&p=***"},
        // Each "nzblnk:" of a reference may start its link: the passwords of all are fences.
        {"(pw x nzblnk:?t=a nzblnk:?p=y)", "(pw x nzblnk:?t=*** nzblnk:?p=***", "(pw x nzblnk:?t=a nzblnk:?p=***"},
        {"(pw=x nzblnk:?t=A) &p=y& (pw=z nzblnk:?t=B) nzblnk:?t=C&p=w", "(pw=***) &p=***& (pw=***) nzblnk:?t=***&p=***",
         "(pw=***) &p=***& (pw=***) nzblnk:?t=C&p=***"},
        // A bracket tag whose password holds the word is a name's tag, not a link.
        {"Show [secret nzblnk:x].nzb", "Show [***].nzb", "Show [***].nzb"},
        {"/in/Show [secret nzblnk:x].nzb", "/in/Show [***].nzb", "/in/Show [***].nzb"},
    };
    for (const auto& c : cases) {
        expect_masked(c.in, c.by_mask, c.by_reference);
        // No piece of a password became a password of its own.
        EXPECT_EQ(mask("word word@idx y"), "word word@idx y") << c.in;
    }
    EXPECT_EQ(mask_url("https://bob:super-password@idx.example/rss?t=1"), "https://bob:***@idx.example/rss?t=***");
}

// Secrets with nothing learned, each as a masker met it: a link whose title or header holds a
// raw blank (its fields after the blank still belong to it), a user info's password that holds a
// "/", "?" or "#" together with a quote, "<", ">" or "`", and a tag that opens before a value
// known by its form (an AUTHINFO or Authorization value, a query value, a token) and closes inside
// it. No piece of a password shows, and no word around the secret is taken with it.
TEST_F(SecretMask, HandWrittenSecretsAreHiddenWithNothingLearned) {
    struct Case { const char* in; const char* by_mask; const char* by_reference; std::vector<const char*> secrets; };
    const Case cases[] = {
        // A link's fields after a blank.
        {"nzblnk:?t=My Show&h=hdr&p=LnkPwM-S3cret", "nzblnk:?t=*** Show&h=hdr&p=***",
         "nzblnk:?t=My Show&h=hdr&p=***", {"LnkPwM-S3cret"}},
        {"nzblnk:?t=X&h=a b&p=LnkPwM-S3cret", "nzblnk:?t=***&h=a b&p=***", "nzblnk:?t=X&h=a b&p=***",
         {"LnkPwM-S3cret"}},
        {"nzblnk:?t=Show {{TgPw-1}}&h=hdr&p=LnkPwM-S3cret", "nzblnk:?t=*** {{***}}&h=hdr&p=***",
         "nzblnk:?t=Show {{***}}&h=hdr&p=***", {"TgPw-1", "LnkPwM-S3cret"}},
        {"nzblnk:?t=Show [TgPw-2]&h=hdr&p=LnkPwM-S3cret", "nzblnk:?t=*** [***]&h=hdr&p=***",
         "nzblnk:?t=Show [***]&h=hdr&p=***", {"TgPw-2", "LnkPwM-S3cret"}},
        {"nzblnk:?t=Show (pw=TgPw-3)&h=hdr&p=LnkPwM-S3cret", "nzblnk:?t=*** (pw=***)&h=hdr&p=***",
         "nzblnk:?t=Show (pw=***)&h=hdr&p=***", {"TgPw-3", "LnkPwM-S3cret"}},
        {"nzblnk:?h=a b c&%70=LnkPwM-S3cret", "nzblnk:?h=a b c&%70=***", "nzblnk:?h=a b c&%70=***", {"LnkPwM-S3cret"}},
        // In a line: the link ends with the word of its last field; what follows stays.
        {"NZBLNK URI passed via CLI: nzblnk:?t=My Show&h=hdr&p=LnkPwM-S3cret queued for you",
         "NZBLNK URI passed via CLI: nzblnk:?t=*** Show&h=hdr&p=*** queued for you",
         "NZBLNK URI passed via CLI: nzblnk:?t=My Show&h=hdr&p=***", {"LnkPwM-S3cret"}},
        {"['nzblnk:?h=My Show&p=LnkPwM-S3cret', 'b &p=x.nzb']", "['nzblnk:?h=My Show&p=***', 'b &p=x.nzb']",
         "['nzblnk:?h=My Show&p=***&p=***", {"LnkPwM-S3cret"}},
        {"nzblnk:?h=A&p=LnkPwM-S3cret and nzblnk:?h=B c&p=Other-S3cret",
         "nzblnk:?h=A&p=*** and nzblnk:?h=B c&p=***", "nzblnk:?h=A&p=***&p=***", {"LnkPwM-S3cret", "Other-S3cret"}},
        {"nzblnk:?h=A&p=LnkPwM-S3cret\nnext &h=line", "nzblnk:?h=A&p=***\nnext &h=line", "nzblnk:?h=A&p=***&h=line",
         {"LnkPwM-S3cret"}},
        // A user info's password with a "/", "?" or "#" and a quote, "<", ">" or "`".
        {"https://bob:pa/ss'1sec@idx.example/rss", "https://bob:***@idx.example/rss", "https://bob:***@idx.example/rss",
         {"pa/ss'1sec"}},
        {"https://bob:pa?ss\"1sec@idx.example/rss", "https://bob:***@idx.example/rss",
         "https://bob:***@idx.example/rss", {"pa?ss\"1sec"}},
        {"https://bob:pa#ss<1sec@idx.example/rss", "https://bob:***@idx.example/rss", "https://bob:***@idx.example/rss",
         {"pa#ss<1sec"}},
        {"https://bob:pa/ss`1sec@idx.example/rss", "https://bob:***@idx.example/rss", "https://bob:***@idx.example/rss",
         {"pa/ss`1sec"}},
        {"https://bob:pa/ss>1sec@idx.example/rss", "https://bob:***@idx.example/rss", "https://bob:***@idx.example/rss",
         {"pa/ss>1sec"}},
        {"https://bob:it's/1sec@idx.example/rss", "https://bob:***@idx.example/rss", "https://bob:***@idx.example/rss",
         {"it's/1sec"}},
        {"Feed 'https://bob:pa/ss'1sec@idx.example/rss' failed", "Feed 'https://bob:***@idx.example/rss' failed",
         "Feed 'https://bob:***@idx.example/rss' failed", {"pa/ss'1sec"}},
        {"'https://idx.example:abc/x' or mail bob@example.com", "'https://idx.example:abc/x' or mail bob@example.com",
         "'https://idx.example:abc/x' or mail bob@example.com", {}},
        // A query key inside a password found first is part of that password, not a query.
        {"https://bob:pa?key=ss@idx.example/rss", "https://bob:***@idx.example/rss", "https://bob:***@idx.example/rss",
         {"pa?key=ss"}},
        // A tag that closes inside a value known by its form.
        {"Show {x AUTHINFO PASS pa}ss12345", "Show {***", "Show {***", {"pa}ss12345"}},
        {"Show {x Authorization: Bearer pa}ss12345", "Show {***", "Show {***", {"pa}ss12345"}},
        {"Show (pw x ?apikey=pa)ss12345", "Show (pw ***", "Show (pw ***", {"pa)ss12345"}},
        {"Show {{x &token=pa}}ss12345 ok", "Show {{*** ok", "Show {{*** ok", {"pa}}ss12345"}},
        {"Show {x /api/webhooks/1/pa}ss12345", "Show {***", "Show {***", {"pa}ss12345"}},
        // Such a value whose marker no tag holds is left to mask() by a reference.
        {"Show ?apikey=pa12345 {x}", "Show ?apikey=*** {***}", "Show ?apikey=pa12345 {***}", {}},
    };
    for (const auto& c : cases) {
        expect_masked(c.in, c.by_mask, c.by_reference);
        // What a reference shows, logged, shows no secret either.
        EXPECT_EQ(mask(mask_nzb_reference(c.in)), mask(c.by_reference)) << c.in;
        for (const char* secret : c.secrets) {
            const std::string_view pw(secret);
            for (const std::string& out : {mask(c.in), mask_nzb_reference(c.in), mask(mask_nzb_reference(c.in))})
                for (size_t i = 0; i + 4 <= pw.size(); ++i)
                    EXPECT_EQ(out.find(pw.substr(i, 4)), std::string::npos) << c.in << " -> " << out;
        }
    }
}

// Every masker reads a link as detection does: the whole text as a name (a tag may run across its
// fields, plain, encoded or with "+") and as a path (its file name), and its first title and header
// as the names the link parser makes of them ("+" a blank, escapes decoded, controls "_", the
// link's ending spaces trimmed), which detection decodes once more.
TEST_F(SecretMask, LinksAreReadAsDetectionReadsThem) {
    struct Case { const char* in; const char* by_mask; const char* by_reference; const char* learned; };
    const Case cases[] = {
        // Across fields.
        {"u:nzblnk:.pw=/}&-pass]xY9Q", "u:nzblnk:.pw=***", "u:nzblnk:.pw=***", "/}&-pass]xY9Q"},
        {"u:nzblnk:%2Epw=/}&-pass]xY9Q", "u:nzblnk:%2Epw=***", "u:nzblnk:%2Epw=***", "/}&-pass]xY9Q"},
        {"nzblnk:?g=Film%7B&h=Secret9%7D&p=x", "nzblnk:?g=Film%7B***%7D&p=***", "nzblnk:?g=Film%7B***%7D&p=***",
         "&h=Secret9"},
        {"nzblnk:?g=Film+{{Pw+x&h=y+z}}&p=w", "nzblnk:?g=Film+{{***}}&p=***", "nzblnk:?g=Film+{{***}}&p=***",
         "Pw+x&h=y+z"},
        // A file name that starts in a field and ends in the next.
        {"nzblnk:?g=x/[Secret9&h=y].nzb", "nzblnk:?g=x/[***].nzb", "nzblnk:?g=x/[***].nzb", "Secret9&h=y"},
        {"nzblnk:?g=[Secret9&h=y].nzb", "nzblnk:?g=[***].nzb", "nzblnk:?g=[***].nzb", "Secret9&h=y"},
        // Titles and headers encoded twice.
        {"nzblnk:?h=Pct%2520%257B%257Bsecret%257D%257D&g=x&p=y", "nzblnk:?h=Pct%2520%257B%257B***%257D%257D&g=x&p=***",
         "nzblnk:?h=Pct%2520%257B%257B***%257D%257D&g=x&p=***", "secret"},
        {"nzblnk:?t=Pct%2520%257B%257Bsecret%257D%257D&h=x&p=y", "nzblnk:?t=***&h=x&p=***",
         "nzblnk:?t=Pct%2520%257B%257B***%257D%257D&h=x&p=***", "secret"},
        {"nzblnk:?h=Film+%257B%257B+Pw+head+7+%257D%257D&g=G", "nzblnk:?h=Film+%257B%257B+***+%257D%257D&g=G",
         "nzblnk:?h=Film+%257B%257B+***+%257D%257D&g=G", "Pw head 7"},
        {"nzblnk:?h=a%2520%257B%257BPw%252B8%257D%257D&g=G", "nzblnk:?h=a%2520%257B%257B***%257D%257D&g=G",
         "nzblnk:?h=a%2520%257B%257B***%257D%257D&g=G", "Pw+8"},
        {"nzblnk:?%68=%2528pw%253DSecret9%2529&g=G", "nzblnk:?%68=%2528pw%253D***%2529&g=G",
         "nzblnk:?%68=%2528pw%253D***%2529&g=G", "Secret9"},
        // A control the parser makes "_", spaces it trims.
        {"nzblnk:?h=Show%0Apass=Secret9&g=G", "nzblnk:?h=Show%0Apass=***&g=G", "nzblnk:?h=Show%0Apass=***&g=G",
         "Secret9"},
        {"nzblnk:?h=%7B%7BPw%0Aline9%7D%7D&g=G", "nzblnk:?h=%7B%7B***%7D%7D&g=G", "nzblnk:?h=%7B%7B***%7D%7D&g=G",
         "Pw_line9"},
        {"nzblnk:?h=Show\x1Fpass=Secret9&g=G", "nzblnk:?h=Show\x1Fpass=***&g=G", "nzblnk:?h=Show\x1Fpass=***&g=G",
         "Secret9"},
        {"nzblnk:?h=Show\xC2\x85pass=Secret9&g=G", "nzblnk:?h=Show\xC2\x85pass=***&g=G",
         "nzblnk:?h=Show\xC2\x85pass=***&g=G", "Secret9"},
        {"nzblnk:?g=G&h=Show.[Secret9]\xE3\x80\x80", "nzblnk:?g=G&h=Show.[***]\xE3\x80\x80",
         "nzblnk:?g=G&h=Show.[***]\xE3\x80\x80", "Secret9"},
        // What the parser gives no name is read once only: a group, a second header.
        {"nzblnk:?h=H&h=%257B%257BSecret9%257D%257D&g=%257B%257BSecret9%257D%257D",
         "nzblnk:?h=H&h=%257B%257BSecret9%257D%257D&g=%257B%257BSecret9%257D%257D",
         "nzblnk:?h=H&h=%257B%257BSecret9%257D%257D&g=%257B%257BSecret9%257D%257D", nullptr},
    };
    for (const auto& c : cases) {
        forget_all();
        EXPECT_EQ(mask(c.in), c.by_mask) << c.in;
        forget_all();
        EXPECT_EQ(mask_nzb_reference(c.in), c.by_reference) << c.in;
        if (c.learned) {
            EXPECT_EQ(mask(std::string("the password is ") + c.learned), "the password is ***") << c.in;
        }
        if (std::string_view(c.in).starts_with("nzblnk:")) {  // the link masker is given links only
            forget_all();
            EXPECT_EQ(mask_nzblnk(c.in), c.by_reference) << c.in;
        }
    }
}

// The newest 1,024 learned passwords are hidden wherever they stand, also those learned after the
// last build of the matcher, and no older one; none under four characters; forget_all forgets.
TEST_F(SecretMask, LearnedPasswordsAreHiddenEverywhere) {
    for (int i = 0; i < 1100; ++i) mask_nzb_reference("x {{ Learned-" + std::to_string(i) + " }}.nzb");
    std::string line;
    for (int i = 76; i < 1100; ++i) line += "Learned-" + std::to_string(i) + " ";
    EXPECT_EQ(mask(line).find("Learned"), std::string::npos);
    EXPECT_EQ(mask("Learned-0 Learned-75"), "Learned-0 Learned-75");  // the oldest gave way
    // A few more after that build: found by the small text and by a long one.
    for (const char* pw : {"Late-1", "Late-2", "Late-3"}) mask_nzb_reference(std::string("y {") + pw + "}.nzb");
    EXPECT_EQ(mask("Late-1 Late-2 Late-3"), "*** *** ***");
    EXPECT_EQ(mask(std::string(1 << 20, 'z') + " Late-2").substr((1 << 20) + 1), "***");
    // More than may wait outside the matcher: it is built anew for the next text, however short.
    for (int i = 0; i < 70; ++i) mask_nzb_reference("y {More-" + std::to_string(i) + "}.nzb");
    EXPECT_EQ(mask("More-0 More-69"), "*** ***");
    for (const char* name : {"z {{ abc }}.nzb", "z {{ abcd }}.nzb"}) mask_nzb_reference(name);
    EXPECT_EQ(mask("abc abcd"), "abc ***");
    // One long text with more passwords than are kept: the last ones it shows stay known.
    forget_all();
    std::string many;
    for (int i = 0; i < 1100; ++i) many += "Show {{ Many-" + std::to_string(i) + " }}.nzb\n";
    mask(many);
    EXPECT_EQ(mask("Many-76 Many-1099"), "*** ***");
    EXPECT_EQ(mask("Many-0 Many-75"), "Many-0 Many-75");
    // Values already known, the last ones such a text shows, take the place of no new one.
    forget_all();
    for (int i = 0; i < 50; ++i) remember("Named-" + std::to_string(i));
    for (int i = 0; i < 50; ++i) many += "Show {{ Named-" + std::to_string(i) + " }}.nzb\n";
    mask(many);
    EXPECT_EQ(mask("Many-76 Named-0"), "*** ***");
    forget_all();
    EXPECT_EQ(mask("Learned-1099 Late-1"), "Learned-1099 Late-1");
}

// A megabyte of lines, each with its own secrets, is masked as its lines are one by one.
TEST_F(SecretMask, AMegabyteIsMaskedAsItsLines) {
    auto tag_line = [](int i) {
        const std::string pw = "Pw" + std::to_string(100000 + i);
        switch (i % 5) {
            case 0: return "Show " + std::to_string(i) + " {{ " + pw + " }}.nzb queued\n";
            case 1: return "Show " + std::to_string(i) + " [" + pw + "].nzb queued\n";
            case 2: return "Show_" + std::to_string(i) + "_pass=" + pw + " queued\n";
            case 3: return "Show%20" + std::to_string(i) + "%20%7B%7B" + pw + "%7D%7D.nzb queued\n";
            default: return "Show " + std::to_string(i) + "-pass" + pw + " queued\n";
        }
    };
    auto query_line = [](int i) {
        const std::string v = "v" + std::to_string(700000 + i);
        switch (i % 4) {
            case 0: return "GET https://idx.example/api?t=get&id=" + std::to_string(i) + "&apikey=" + v + "k\n";
            case 1: return "https://user:" + v + "@news.example:563/ /bot" + std::to_string(i) + ":" + v + "/x\n";
            case 2: return "Authorization: Bearer " + v + "\n";
            default: return "nzblnk:?t=Show+" + std::to_string(i) + "&h=hdr" + std::to_string(i) + "&p=" + v + "\n";
        }
    };
    for (const auto& line : {std::function<std::string(int)>(tag_line), std::function<std::string(int)>(query_line)}) {
        std::string text, want;
        for (int i = 0; text.size() < (1u << 20); ++i) {
            const std::string l = line(i);
            forget_all();
            want += mask(l);
            text += l;
        }
        forget_all();
        EXPECT_TRUE(mask(text) == want);
        EXPECT_EQ(want.find("Pw1"), std::string::npos);
        EXPECT_EQ(want.find("v7"), std::string::npos);
    }
}

TEST_F(SecretMask, LongInputIsHandled) {
    std::string big(200000, 'a');
    big += "?key=zzz";
    const std::string out = mask(big);
    EXPECT_EQ(out.size(), big.size());
    EXPECT_EQ(out.substr(out.size() - 8), "?key=***");
    // A megabyte of addresses in one word, each a password's shape up to a "/": each look for the
    // "@" that would end such a password takes up where the one before stopped.
    std::string word;
    while (word.size() < (1u << 20)) word += "a://b:c/";
    EXPECT_EQ(mask(word + "@h"), "a://b:***@h");
    EXPECT_EQ(mask(word), word);
}

}  // namespace
}  // namespace nimbex::secrets
