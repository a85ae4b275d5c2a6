/*
 * Tests validateExport, which checks a list of export entries and reports the message of the first
 * rule it breaks, and the strict Base64 decoder it uses for attachments. messageOf reduces the
 * result to its error message, or an empty string on success, so each check compares one string. A
 * parameterized table covers paths, names, entry kinds, duplicates, encoding, the pending-changes
 * file and which message wins when several rules break. The other tests pin the count and size
 * limits at their exact boundaries and round-trip every byte value through the decoder.
 */
#include <gtest/gtest.h>

#include "core/export/base64.h"
#include "core/export/export.h"
#include "export_test_support.h"

namespace pindral {
namespace {

using namespace testing_export;

// The range is written with an en dash (U+2013), so the message must match it byte for byte.
constexpr const char* kCountError = "export must contain 1\u2013210,000 entries";

std::string messageOf(const std::vector<ExportEntry>& entries) {
  Status s = validateExport(entries);
  // A Status tests true on success; the empty string then stands for a passing list, which is what
  // an empty expected means in the table.
  return s ? std::string() : s.error().message();
}

TEST(ValidateExportTest, CountMustBeOneTo210000) {
  EXPECT_EQ(messageOf({}), kCountError);
  std::vector<ExportEntry> entries;
  // Room for 210,001 entries, so the final push_back does not reallocate the whole vector.
  entries.reserve(210'001);
  // 210,000 distinct names is the most accepted; one more, or none at all, gives the count
  // message.
  for (int i = 0; i < 210'000; ++i) entries.push_back(text("n" + std::to_string(i) + ".md"));
  EXPECT_EQ(messageOf(entries), "");
  entries.push_back(text("one-more.md"));
  EXPECT_EQ(messageOf(entries), kCountError);
  EXPECT_EQ(messageOf({text("a.md")}), "");
}

struct Case {
  const char* label;
  std::vector<ExportEntry> entries;
  std::string expected;  // empty: the list passes
};

class ValidateExportRules : public ::testing::TestWithParam<Case> {};

// The earliest broken entry in list order decides; within one entry a bad name wins over a bad
// type, and a duplicate wins over a bad encoding.
TEST_P(ValidateExportRules, GivesTheFirstBrokenRulesMessage) {
  // The label identifies the failing row, since the generated test names carry only its index.
  EXPECT_EQ(messageOf(GetParam().entries), GetParam().expected) << GetParam().label;
}

const std::string kPath = "invalid export path";
const std::string kName = "invalid export filename";
const std::string kAttachment = "invalid attachment export";
const std::string kType = "unsupported export file type";
const std::string kDirText = "directories cannot contain text";
const std::string kDuplicate = "duplicate export path";
const std::string kEncoding = "invalid attachment encoding";
const std::string kPending = "invalid pending changes file";
// A minimal document of the pending-changes format. The table requires the whole text to be
// exactly one JSON value, an object in valid UTF-8, with a single top-level string "format" naming
// this format. A nested or array-valued "format" is refused, as is a repeated key, trailing text
// or a second document. Key order, other keys, version 2 and nesting 100,000 arrays deep are all
// accepted.
const std::string kPendingJson =
    "{\n  \"format\": \"pindral-pending-changes\",\n  \"version\": 1,\n  \"changes\": []\n}";

// The pending-changes check applies only to a text entry at exactly kPendingChangesPath, alone in
// the list. At another depth, in another letter case, or beside any other entry it is an
// unsupported type. As an attachment or a folder at the same path it passes as an ordinary entry.
ExportEntry pending(std::string contents) { return text(kPendingChangesPath, std::move(contents)); }

// Worked boundaries in the table: 2,045 letters plus ".md" is 2,048 bytes and passes, while one
// more letter fails as a path. Reserved device names are refused in any case and with or without
// an extension (nul, CON, Lpt3, Com9), yet console, com0 and lpt10 pass. "QUI=" passes while
// "QUJ=" fails, because the strict decoder refuses leftover bits that are set. Duplicates ignore
// case, non-ASCII included, and folders and files share one name space. Rows are named case0,
// case1 and so on, because the labels hold spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateExportRules,
    ::testing::Values(
        // Unclean, absolute, climbing and malformed paths.
        Case{"dot-dot inside", {text("a/../b.md")}, kPath},
        Case{"leading dot", {text("./b.md")}, kPath},
        Case{"doubled slash", {text("a//b.md")}, kPath}, Case{"absolute", {text("/b.md")}, kPath},
        Case{"trailing slash", {folder("a/")}, kPath}, Case{"climbing", {text("../b.md")}, kPath},
        Case{"only dot-dot", {folder("..")}, kPath}, Case{"empty", {text("")}, kPath},
        Case{"invalid UTF-8", {text("\xff\xfe.md")}, kPath},
        Case{"UTF-16 surrogate in UTF-8", {text("\xed\xa0\x80.md")}, kPath},
        Case{"2,048 bytes", {text(std::string(2045, 'a') + ".md")}, ""},
        Case{"2,049 bytes", {text(std::string(2046, 'a') + ".md")}, kPath},
        // Names.
        Case{"dot alone is clean but no name", {folder(".")}, kName},
        Case{"question mark", {text("a/b?.md")}, kName},
        Case{"folder ends with dot", {text("a./b.md")}, kName},
        Case{"folder ends with space", {text("a /b.md")}, kName},
        Case{"file ends with space", {text("b.md ")}, kName},
        Case{"backslash", {text("a\\b.md")}, kName}, Case{"less than", {text("a<b.md")}, kName},
        Case{"greater than", {text("a>b.md")}, kName}, Case{"colon", {text("a:b.md")}, kName},
        Case{"double quote", {text("a\"b.md")}, kName}, Case{"bar", {text("a|b.md")}, kName},
        Case{"star", {text("a*b.md")}, kName}, Case{"tab", {text("a\tb.md")}, kName},
        Case{"delete",
             {text("a\x7f"
                   "b.md")},
             kName},
        Case{"nul.md", {text("nul.md")}, kName}, Case{"CON folder", {folder("x/CON")}, kName},
        Case{"con.md", {text("con.md")}, kName},
        Case{"Lpt3.txt attachment", {attachment("Lpt3.txt", "QQ==")}, kName},
        Case{"COM9 folder", {folder("Com9")}, kName}, Case{"console.md", {text("console.md")}, ""},
        Case{"com0.md", {text("com0.md")}, ""}, Case{"lpt10.md", {text("lpt10.md")}, ""},
        Case{"unicode names", {text("Über/naïve ☃.md")}, ""},
        // Kinds of entry.
        Case{"attachment as folder", {ExportEntry{"QQ==", "a", "", true}}, kAttachment},
        Case{"attachment with text", {ExportEntry{"QQ==", "a.png", "x", false}}, kAttachment},
        Case{"attachment as manifest", {attachment("_pindral-export.json", "QQ==")}, kAttachment},
        Case{"text .txt", {text("notes/readme.txt", "x")}, kType},
        Case{"ending is case-sensitive", {text("notes/readme.MD")}, kType},
        Case{"Excalidraw upper case", {text("a.Excalidraw")}, kType},
        Case{"same path as attachment", {attachment("notes/readme.txt", "QQ==")}, ""},
        Case{"manifest at root", {text("_pindral-export.json", "{}")}, ""},
        Case{"manifest not at root", {text("sub/_pindral-export.json", "{}")}, kType},
        Case{"drawing", {text("a.excalidraw", "{}")}, ""},
        Case{"empty text file", {text("empty.md")}, ""},
        Case{"folder with text", {ExportEntry{"", "a", "x", true}}, kDirText},
        Case{"folder with base64", {ExportEntry{"QQ==", "a", "", true}}, kAttachment},
        // Duplicates share one name space for folders and files and ignore case.
        Case{"case-insensitive", {text("Notes/a.md"), text("notes/A.md")}, kDuplicate},
        Case{"non-ASCII case", {text("Ärger.md"), text("ärger.md")}, kDuplicate},
        Case{"folder and file", {folder("Pic"), attachment("pic", "QQ==")}, kDuplicate},
        Case{"same folder twice", {folder("a"), folder("a")}, kDuplicate},
        // Strict Base64.
        Case{"padding needed", {attachment("a.bin", "QQ")}, kEncoding},
        Case{"leftover bits", {attachment("a.bin", "QR==")}, kEncoding},
        Case{"leftover bits, one pad", {attachment("a.bin", "QUI=")}, ""},
        Case{"leftover bits set, one pad", {attachment("a.bin", "QUJ=")}, kEncoding},
        Case{"URL-safe alphabet", {attachment("a.bin", "-_8=")}, kEncoding},
        Case{"line break", {attachment("a.bin", "QUJD\nQUJD")}, kEncoding},
        Case{"padding only", {attachment("a.bin", "====")}, kEncoding},
        Case{"padding inside", {attachment("a.bin", "QQ==QUJD")}, kEncoding},
        // Order: list order first, then the rules of one entry in their order.
        Case{"first broken entry wins", {text("a.txt"), text("b?.md")}, kType},
        Case{"name before type", {text("a?.txt")}, kName},
        Case{"duplicate before encoding",
             {attachment("x.png", "QQ=="), attachment("X.png", "!")},
             kDuplicate},
        Case{"type before duplicate", {text("a.md"), text("A.txt")}, kType},
        // The pending-changes file: accepted only alone, at the top level, as a text file
        // holding a JSON object of its format.
        Case{"pending changes alone", {pending(kPendingJson)}, ""},
        Case{"pending changes, other keys first",
             {pending(
                 R"({"changes":[{"format":"x"}],"version":2,"format":"pindral-pending-changes"})")},
             ""},
        Case{"pending changes nested",
             {text("sub/Pindral-pending-changes.json", kPendingJson)},
             kType},
        Case{"pending changes lower case",
             {text("pindral-pending-changes.json", kPendingJson)},
             kType},
        Case{"pending changes before a note", {pending(kPendingJson), text("a.md")}, kType},
        Case{"pending changes after a note", {text("a.md"), pending(kPendingJson)}, kType},
        Case{"pending changes beside the manifest",
             {text("_pindral-export.json", "{}"), pending(kPendingJson)},
             kType},
        Case{"pending changes as attachment", {attachment(kPendingChangesPath, "e30=")}, ""},
        Case{"pending changes as folder", {folder(kPendingChangesPath)}, ""},
        Case{"pending changes empty", {pending("")}, kPending},
        Case{"pending changes not JSON", {pending("{\"format\":")}, kPending},
        Case{"pending changes trailing text", {pending(kPendingJson + "x")}, kPending},
        Case{"pending changes two documents", {pending(kPendingJson + kPendingJson)}, kPending},
        Case{"pending changes an array", {pending("[" + kPendingJson + "]")}, kPending},
        Case{"pending changes a string", {pending("\"pindral-pending-changes\"")}, kPending},
        Case{"pending changes without format", {pending(R"({"changes":[]})")}, kPending},
        Case{"pending changes other format", {pending(R"({"format":"pindral-export"})")}, kPending},
        Case{"pending changes format nested",
             {pending(R"({"changes":{"format":"pindral-pending-changes"}})")},
             kPending},
        Case{"pending changes format not a string",
             {pending(R"({"format":["pindral-pending-changes"]})")},
             kPending},
        Case{"pending changes format twice",
             {pending(R"({"format":"pindral-pending-changes","format":"x"})")},
             kPending},
        Case{"pending changes invalid UTF-8",
             {pending("{\"format\":\"pindral-pending-changes\",\"x\":\"\xff\"}")},
             kPending},
        Case{"pending changes nested deeply",
             {pending(R"({"format":"pindral-pending-changes","changes":)" +
                      std::string(100'000, '[') + std::string(100'000, ']') + "}")},
             ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

// The decoded limit is exact: kMaxAttachmentBytes passes, and one byte more is reported as an
// encoding error rather than a size error.
TEST(ValidateExportTest, AttachmentLimits) {
  const std::string exact(kMaxAttachmentBytes, '\x7f');
  EXPECT_EQ(messageOf({attachment("big.bin", base64Encode(exact))}), "");
  EXPECT_EQ(messageOf({attachment("big.bin", base64Encode(exact + "x"))}), kEncoding);
  // Too long is refused before decoding: these characters are not even Base64.
  EXPECT_EQ(messageOf({attachment("big.bin", std::string(kMaxAttachmentBase64 + 1, '!'))}),
            "attachment exceeds 5 MiB");
  // At exactly kMaxAttachmentBase64 characters the length check passes, and the text reaches the
  // decoder, which refuses '!'.
  EXPECT_EQ(messageOf({attachment("big.bin", std::string(kMaxAttachmentBase64, '!'))}), kEncoding);
}

TEST(ValidateExportTest, TotalOf110MiBIsTheLimit) {
  const std::string fiveMiB(kMaxAttachmentBytes, 'x');
  std::vector<ExportEntry> entries;
  for (int i = 0; i < 21; ++i) entries.push_back(text("n" + std::to_string(i) + ".md", fiveMiB));
  // 21 texts and one attachment of 5 MiB each: exactly 110 MiB, decoded bytes counted.
  entries.push_back(attachment("a.bin", base64Encode(fiveMiB)));
  EXPECT_EQ(messageOf(entries), "");
  // One more byte goes over the limit; an empty file in its place passes again, so only bytes
  // count toward this limit, not entries.
  entries.push_back(text("one-byte.md", "x"));
  EXPECT_EQ(messageOf(entries), "export exceeds 110 MiB");
  entries.back() = text("empty.md");
  EXPECT_EQ(messageOf(entries), "");
  // The pending-changes file has the same limit, checked before its JSON is read.
  EXPECT_EQ(messageOf({pending(std::string(kMaxExportBytes + 1, ' '))}), "export exceeds 110 MiB");
}

TEST(StrictBase64Test, DecodesExactlyAndRefusesLooseForms) {
  std::string out;
  // Every byte value from 0 to 255, so the prefixes taken below include control and high bytes.
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
  }();
  // Lengths 0 to 4 cover the empty input and each remainder modulo 3; 255 and 256 cover all byte
  // values.
  for (std::size_t len : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
    const std::string bytes = all.substr(0, len);
    ASSERT_TRUE(decodeBase64Strict(base64Encode(bytes), out)) << len;
    EXPECT_EQ(out, bytes) << len;
    // strictBase64DecodedSize gives the decoded length from the text alone and must agree with the
    // round trip.
    EXPECT_EQ(strictBase64DecodedSize(base64Encode(bytes)), len);
  }
  // Missing or partial padding, data after padding, set leftover bits, an inner space and a
  // trailing CRLF; each is refused by both functions.
  for (const char* bad : {"Q", "QQ", "QQ=", "QQ=A", "Q===", "QR==", "QUJ=", "QU JD", "QUJD\r\n"}) {
    EXPECT_FALSE(decodeBase64Strict(bad, out)) << bad;
    EXPECT_FALSE(strictBase64DecodedSize(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace pindral
