// multipart/form-data: the boundary from the Content-Type, the parts of well-formed and
// malformed bodies, and bodies cut short or mangled, which must be refused without reading
// past their end.
#include "net/multipart.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/result_value.hpp"

namespace palaverly::net {
namespace {

struct SeenPart {
  std::string name;
  std::string fileName;
  std::string content;
  bool operator==(const SeenPart&) const = default;
};

void PrintTo(const SeenPart& part, std::ostream* out) {
  *out << "{name=\"" << part.name << "\" file=\"" << part.fileName << "\" content=\"" << part.content << "\"}";
}

using Parts = std::vector<SeenPart>;

// Every part of the form, or nullopt when the reader refused it.
std::optional<Parts> readAll(std::string_view body, std::string_view boundary = "XyZ") {
  MultipartReader reader(body, boundary);
  Parts parts;
  while (auto part = reader.next()) {
    EXPECT_LE(parts.size(), body.size()) << "the reader does not stop";
    if (parts.size() > body.size()) return std::nullopt;
    parts.push_back({part->name, part->fileName, std::string(part->content)});
  }
  EXPECT_NE(reader.finished(), reader.failed());
  EXPECT_FALSE(reader.next()) << "a reader that ended stays ended";
  if (reader.failed()) return std::nullopt;
  return parts;
}

std::string disposition(std::string_view params) {
  return "Content-Disposition: form-data; " + std::string(params) + "\r\n";
}

struct FormCase {
  const char* label;
  std::string body;
  std::optional<Parts> parts;  // nullopt: refused
};

const std::string kFilePart = "--XyZ\r\n" + disposition(R"(name="file"; filename="cat.png")") +
                              "Content-Type: image/png\r\n\r\nPNG\r\n";

TEST(MultipartReader, ReadsWellFormedFormsAndRefusesMalformedOnes) {
  const SeenPart cat{"file", "cat.png", "PNG"};
  const FormCase cases[] = {
      {"one file part", kFilePart + "--XyZ--\r\n", Parts{cat}},
      {"a value, then a file",
       "--XyZ\r\n" + disposition("name=note") + "\r\nhello\r\n" + kFilePart + "--XyZ--\r\n",
       Parts{{"note", "", "hello"}, cat}},
      {"preamble and epilogue are ignored",
       "preamble --XyZ in a line\r\n--XyZx\r\n" + kFilePart + "--XyZ--\r\nepilogue\r\n--XyZ\r\nxx",
       Parts{cat}},
      {"a blank line before the first boundary", "\r\n" + kFilePart + "--XyZ--", Parts{cat}},
      {"transport padding after boundaries",
       "--XyZ \t\r\n" + disposition("name=a") + "\r\nv\r\n--XyZ-- \t\r\n", Parts{{"a", "", "v"}}},
      {"the close delimiter may end the body", kFilePart + "--XyZ--", Parts{cat}},
      {"no parts at all", "--XyZ--\r\n", Parts{}},
      {"an empty file", "--XyZ\r\n" + disposition(R"(name="file"; filename="a.gif")") + "\r\n\r\n--XyZ--",
       Parts{{"file", "a.gif", ""}}},
      {"CRLF inside file data is data",
       "--XyZ\r\n" + disposition("name=f; filename=a.png") + "\r\n\r\na\r\n\r\nb\r\n\r\n\r\n--XyZ--",
       Parts{{"f", "a.png", "\r\na\r\n\r\nb\r\n\r\n"}}},
      {"the boundary inside data is no delimiter unless a whole one",
       "--XyZ\r\n" + disposition("name=f") + "\r\nx--XyZ\r\n--XyZa\r\n--XyZ-x\n--XyZ\r\n--XyZ--",
       Parts{{"f", "", "x--XyZ\r\n--XyZa\r\n--XyZ-x\n--XyZ"}}},
      {"a part without headers", "--XyZ\r\n\r\nbody\r\n--XyZ--", Parts{{"", "", "body"}}},
      {"a part without headers or content", "--XyZ\r\n\r\n--XyZ--", Parts{{"", "", ""}}},
      {"the delimiter right after the header end", "--XyZ\r\n" + disposition("name=a") + "\r\n--XyZ--",
       Parts{{"a", "", ""}}},
      {"header names and the disposition in any case",
       "--XyZ\r\ncontent-DISPOSITION: Form-Data; NAME=a\r\n\r\nv\r\n--XyZ--", Parts{{"a", "", "v"}}},
      {"the first disposition counts",
       "--XyZ\r\n" + disposition("name=a") + disposition("name=b") + "\r\nv\r\n--XyZ--", Parts{{"a", "", "v"}}},
      {"a folded disposition",
       "--XyZ\r\nContent-Disposition: form-data;\r\n\tname=\"a\"\r\n\r\nv\r\n--XyZ--", Parts{{"a", "", "v"}}},
      {"a disposition other than form-data names no field",
       "--XyZ\r\nContent-Disposition: attachment; name=a; filename=x.png\r\n\r\nv\r\n--XyZ--",
       Parts{{"", "x.png", "v"}}},
      {"a disposition that does not parse names no field",
       "--XyZ\r\nContent-Disposition: form-data; name\r\n\r\nv\r\n--XyZ--", Parts{{"", "", "v"}}},
      {"quoted names with escapes",
       "--XyZ\r\n" + disposition(R"(name="a\"b\\c"; filename="x y.png")") + "\r\nv\r\n--XyZ--",
       Parts{{"a\"b\\c", "x y.png", "v"}}},
      {"file names are reduced to their last path element",
       "--XyZ\r\n" + disposition(R"(name=a; filename="dir/sub/b.png")") + "\r\n1\r\n--XyZ\r\n" +
           disposition(R"(name=b; filename="dir//")") + "\r\n2\r\n--XyZ\r\n" +
           disposition(R"(name=c; filename="///")") + "\r\n3\r\n--XyZ--",
       Parts{{"a", "b.png", "1"}, {"b", "dir", "2"}, {"c", "/", "3"}}},
      {"backslashes of a Windows path stay",
       "--XyZ\r\n" + disposition(R"(name=a; filename="C:\dir\cat.png")") + "\r\nv\r\n--XyZ--",
       Parts{{"a", "C:\\dir\\cat.png", "v"}}},
      {"an RFC 2231 file name replaces the plain one when it decodes",
       "--XyZ\r\n" + disposition(R"(name=a; filename="plain.png"; filename*=UTF-8''%C3%A9t%C3%A9.gif)") +
           "\r\n1\r\n--XyZ\r\n" + disposition(R"(name=b; filename="plain.png"; filename*=UTF-8''%zz.gif)") +
           "\r\n2\r\n--XyZ\r\n" + disposition(R"(name=c; filename="plain.png"; filename*=koi8-r''x.gif)") +
           "\r\n3\r\n--XyZ--",
       Parts{{"a", "\xC3\xA9t\xC3\xA9.gif", "1"}, {"b", "plain.png", "2"}, {"c", "plain.png", "3"}}},

      {"an empty body", "", std::nullopt},
      {"no boundary line", "hello\r\nworld\r\n", std::nullopt},
      {"only a longer boundary", "--XyZx\r\n\r\nv\r\n--XyZx--", std::nullopt},
      {"no final boundary", kFilePart, std::nullopt},
      {"data running to the end", "--XyZ\r\n" + disposition("name=a") + "\r\nvalue", std::nullopt},
      {"the body ends after a delimiter", kFilePart + "--XyZ", std::nullopt},
      {"the body ends after a boundary line", kFilePart + "--XyZ\r\n", std::nullopt},
      {"a close delimiter with more on its line", kFilePart + "--XyZ--x\r\n", std::nullopt},
      {"a boundary line with more on it", kFilePart + "--XyZ x\r\n\r\nv\r\n--XyZ--", std::nullopt},
      {"a part without its header end", "--XyZ\r\n" + disposition("name=a") + "--XyZ--\r\n", std::nullopt},
      {"a part with no header block", "--XyZ\r\n--XyZ--\r\n", std::nullopt},
      {"a header line without a colon", "--XyZ\r\nnot a header\r\n\r\nv\r\n--XyZ--", std::nullopt},
      {"a blank before the colon", "--XyZ\r\nContent-Disposition : form-data\r\n\r\nv\r\n--XyZ--", std::nullopt},
      {"a folded first header line", "--XyZ\r\n name=a\r\n\r\nv\r\n--XyZ--", std::nullopt},
      {"a bare LF inside the headers", "--XyZ\r\nA: b\nC: d\r\n\r\nv\r\n--XyZ--", std::nullopt},
      {"LF-only framing", "--XyZ\nContent-Disposition: form-data; name=a\n\nv\n--XyZ--\n", std::nullopt},
      {"a later boundary line ending in LF", kFilePart + "--XyZ\n\r\nv\r\n--XyZ--", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readAll(c.body), c.parts) << c.label;
  }
}

TEST(MultipartReader, RefusesBoundariesNoContentTypeCouldCarry) {
  EXPECT_EQ(readAll("--\r\n\r\nv\r\n----", ""), std::nullopt);
  const std::string longest(kMaxBoundaryLength, 'b');
  EXPECT_TRUE(readAll("--" + longest + "--", longest));
  EXPECT_EQ(readAll("--" + longest + "b--", longest + "b"), std::nullopt);
}

TEST(MultipartBoundary, ComesFromAFormDataContentTypeParsedLikeMime) {
  const std::string longest(kMaxBoundaryLength, 'b');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"multipart/form-data; boundary=XyZ", "XyZ"},
      {R"(multipart/form-data; boundary="a b:c=d")", "a b:c=d"},
      {"Multipart/Form-Data; BOUNDARY=XyZ", "XyZ"},
      {"multipart/form-data;boundary=XyZ;charset=utf-8", "XyZ"},
      {"multipart/form-data; boundary=XyZ;", "XyZ"},
      {" multipart/form-data ; boundary = XyZ ", "XyZ"},
      {"multipart/form-data; boundary=a; boundary=a", "a"},
      {"multipart/form-data; boundary=" + longest, longest},
      {"multipart/form-data; boundary=" + longest + "b", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; charset=utf-8", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {R"(multipart/form-data; boundary="")", std::nullopt},
      {R"(multipart/form-data; boundary="XyZ)", std::nullopt},
      {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
      {"multipart/form-data; boundary=a b", std::nullopt},
      {"multipart/form-data x; boundary=a", std::nullopt},
      {"multipart/mixed; boundary=XyZ", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"form-data; boundary=XyZ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [contentType, boundary] : cases) {
    EXPECT_EQ(testing::valueOf(multipartBoundary(contentType)), boundary) << contentType;
  }
}

// Each prefix is copied into a buffer of exactly its size, so that a read past the end is
// caught by AddressSanitizer.
std::optional<Parts> readCopy(std::string_view bytes) {
  std::vector<char> copy(bytes.begin(), bytes.end());
  return readAll(std::string_view(copy.data(), copy.size()));
}

TEST(MultipartReader, AFormCutShortIsRefusedUntilItsCloseDelimiter) {
  const std::string form = "pre\r\n--XyZ\r\n" + disposition("name=note") + "\r\nhi\r\n--XyZ\r\n" +
                           disposition(R"(name="file"; filename="a.png")") +
                           "Content-Type: image/png\r\n\r\n\r\n--XyZ-x\r\n\r\n--XyZ--";
  const Parts whole{{"note", "", "hi"}, {"file", "a.png", "\r\n--XyZ-x\r\n"}};
  ASSERT_EQ(readCopy(form), whole);
  for (std::size_t length = 0; length < form.size(); ++length) {
    EXPECT_EQ(readCopy(std::string_view(form).substr(0, length)), std::nullopt) << "first " << length << " bytes";
  }
}

TEST(MultipartReader, MangledFormsNeverYieldBytesOutsideTheBody) {
  const std::string form = "--XyZ\r\n" + disposition("name=note") + "\r\nhi\r\n" + kFilePart + "--XyZ--\r\n";
  const std::string alphabet = "\r\n-XyZ:; \t\"=\\*'%a";
  std::mt19937 random(20250131);
  for (int round = 0; round < 4000; ++round) {
    std::string mangled = form;
    for (int edit = random() % 4; edit >= 0; --edit) {
      std::size_t at = random() % (mangled.size() + 1);
      char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: mangled.insert(at, 1, c); break;
        case 1: if (at < mangled.size()) mangled.erase(at, 1 + random() % 8); break;
        default: if (at < mangled.size()) mangled[at] = c;
      }
    }
    std::vector<char> copy(mangled.begin(), mangled.end());
    std::string_view body(copy.data(), copy.size());
    MultipartReader reader(body, "XyZ");
    for (std::size_t parts = 0; auto part = reader.next(); ++parts) {
      ASSERT_LE(parts, body.size());
      if (part->content.empty()) continue;
      EXPECT_GE(part->content.data(), body.data());
      EXPECT_LE(part->content.data() + part->content.size(), body.data() + body.size());
    }
    EXPECT_NE(reader.finished(), reader.failed());
  }
}

TEST(MultipartReader, NearMissDelimitersTakeLinearTime) {
  std::string nearMisses;
  for (int i = 0; i < 300000; ++i) nearMisses += "\r\n--XyZa";
  std::string body = std::string(100000, '\n') + nearMisses.substr(2) + "\r\n--XyZ\r\n" +
                     disposition("name=a") + "\r\n" + nearMisses + "\r\n--XyZ--";
  auto started = std::chrono::steady_clock::now();
  auto parts = readAll(body);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].content, nearMisses);
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace palaverly::net
