/*
 * Checks the tinyxml2 attribute readers: each one writes its field only when the attribute is
 * present and readable, and otherwise leaves the field unchanged and, where it returns a result,
 * returns false. Numbers are read in decimal, with leading blanks, a sign and trailing junk
 * allowed; booleans are the lowercase words or any readable integer; characters are decimal codes
 * from 21 to 126; the const char* reader keeps a copy of the text that outlives the document. The
 * fixture hands out elements of one document that lives as long as the test.
 */
#include "stdext/XmlAttributes.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>

namespace {

// One element whose attribute a carries the text of the case, plus one
// element of its own per case so each reader sees exactly that text.
class XmlAttributes : public testing::Test {
protected:
    // Each call appends a new element to doc_, so pointers returned earlier stay valid for the
    // whole test.
    const tinyxml2::XMLElement* element(const std::string& attributeText) {
        auto* e = doc_.NewElement("E");
        e->SetAttribute("a", attributeText.c_str());
        doc_.InsertEndChild(e);
        return e;
    }
    const tinyxml2::XMLElement* bare() {
        auto* e = doc_.NewElement("E");
        doc_.InsertEndChild(e);
        return e;
    }

    tinyxml2::XMLDocument doc_;
};

struct NumberCase {
    const char* text;
    bool intRead;
    int intValue;
    bool unsignedRead;
    unsigned unsignedValue;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

TEST_F(XmlAttributes, NumbersReadAsScanfDoes) {
    // -5 read as unsigned wraps to 2^32 - 5 = 4294967291; 4294967295 is above INT_MAX, so only the
    // unsigned read succeeds; 4294967296 overflows both.
    const NumberCase cases[] = {
        {"42", true, 42, true, 42},
        {"0x10", true, 0, true, 0},  // decimal only: reading stops at the x
        {"-5", true, -5, true, 4294967291u},
        {"-1", true, -1, true, 4294967295u},
        {"12abc", true, 12, true, 12},
        {"  \t+7", true, 7, true, 7},
        {"2147483647", true, INT_MAX, true, 2147483647u},
        {"-2147483648", true, INT_MIN, true, 2147483648u},
        {"4294967295", false, 0, true, 4294967295u},
        {"4294967296", false, 0, false, 0},
        {"99999999999999999999", false, 0, false, 0},
        {"", false, 0, false, 0},
        {"abc", false, 0, false, 0},
        {"- 5", false, 0, false, 0},
        {"TRUE", false, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c));
        const auto* e = element(c.text);
        // No case yields 104, so a failed read that still wrote to the field would show.
        int i = 104;
        EXPECT_EQ(readXmlIntAttribute(e, "a", i), c.intRead);
        EXPECT_EQ(i, c.intRead ? c.intValue : 104);
        unsigned u = 104;
        EXPECT_EQ(readXmlUnsignedAttribute(e, "a", u), c.unsignedRead);
        EXPECT_EQ(u, c.unsignedRead ? c.unsignedValue : 104u);
    }
}

// Numbers follow the int reader: any nonzero value is true, and "0x10" reads as 0, so it is false;
// the words must match whole, so "true " is refused.
TEST_F(XmlAttributes, BooleansAreNumbersOrLowerCaseWords) {
    struct Case {
        const char* text;
        bool read;
        bool value;
    };
    const Case cases[] = {
        {"true", true, true}, {"false", true, false}, {"1", true, true},   {"0", true, false},
        {"-5", true, true},   {"12abc", true, true},  {"0x10", true, false}, {"TRUE", false, false},
        {"True", false, false}, {"FALSE", false, false}, {"", false, false}, {"yes", false, false},
        {"true ", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto* e = element(c.text);
        // Starting from both values catches a failed read that wrote either one.
        for (bool before : {false, true}) {
            bool value = before;
            EXPECT_EQ(readXmlBoolAttribute(e, "a", value), c.read);
            EXPECT_EQ(value, c.read ? c.value : before);
        }
    }
}

TEST_F(XmlAttributes, MissingAttributeOrElementKeepsEveryDefault) {
    // A null element must be handled like an element without the attribute.
    for (const tinyxml2::XMLElement* e : {bare(), static_cast<const tinyxml2::XMLElement*>(nullptr)}) {
        std::string text = "default";
        const char* cText = "KRVN";
        char c = '|';
        int i = 2100;
        unsigned u = 104;
        bool b = true;
        readXmlAttribute(e, "a", text);
        readXmlAttribute(e, "a", cText);
        readXmlCharAttribute(e, "a", c);
        EXPECT_FALSE(readXmlIntAttribute(e, "a", i));
        EXPECT_FALSE(readXmlUnsignedAttribute(e, "a", u));
        EXPECT_FALSE(readXmlBoolAttribute(e, "a", b));
        EXPECT_EQ(text, "default");
        EXPECT_STREQ(cText, "KRVN");
        EXPECT_EQ(c, '|');
        EXPECT_EQ(i, 2100);
        EXPECT_EQ(u, 104u);
        EXPECT_TRUE(b);
    }
}

TEST_F(XmlAttributes, TextAttributeReplacesTheFieldAndEmptyEmptiesIt) {
    std::string text = "default";
    readXmlAttribute(element("Remote Station"), "a", text);
    EXPECT_EQ(text, "Remote Station");
    readXmlAttribute(element(""), "a", text);
    EXPECT_EQ(text, "");
}

TEST_F(XmlAttributes, NamesMatchExactly) {
    std::string text = "default";
    readXmlAttribute(element("x"), "A", text);
    EXPECT_EQ(text, "default");
}

TEST_F(XmlAttributes, CTextPointsAtALastingCopyOnlyWhenTheTextDiffers) {
    // The pointer is compared by address below: a read of the same text must keep this pointer
    // rather than point at a copy.
    static const char* const constantDefault = "KRVN";
    const char* value = constantDefault;
    readXmlAttribute(element("KRVN"), "a", value);
    EXPECT_EQ(value, constantDefault);  // same text: still the constant

    {
        // This document is destroyed at the end of the block, so the check after it passes only if
        // the reader stored a copy of its own.
        tinyxml2::XMLDocument shortLived;
        auto* e = shortLived.NewElement("E");
        e->SetAttribute("a", "WORKLIST");
        shortLived.InsertEndChild(e);
        readXmlAttribute(e, "a", value);
    }
    // The document is gone; the copy is not.
    EXPECT_STREQ(value, "WORKLIST");
    EXPECT_NE(value, constantDefault);

    readXmlAttribute(element(""), "a", value);
    EXPECT_STREQ(value, "");
}

TEST_F(XmlAttributes, CharacterCodesFrom21To126) {
    struct Case {
        const char* text;
        char expected;  // '#' is the field's value before the call
    };
    // 4294967420 is 2^32 + 124: it must be refused, not wrapped to 124, which is '|'; "0x7C" reads
    // as 0, which is below the range.
    const Case cases[] = {
        {"124", '|'}, {"126", '~'}, {"21", '\x15'}, {" 94", '^'}, {"38abc", '&'},
        {"20", '#'},  {"127", '#'}, {"0", '#'},     {"-5", '#'},  {"|", '#'},
        {"0x7C", '#'}, {"", '#'},   {"4294967420", '#'},
    };
    for (const auto& c : cases) {
        char value = '#';
        readXmlCharAttribute(element(c.text), "a", value);
        EXPECT_EQ(value, c.expected) << '"' << c.text << '"';
    }
}

}  // namespace
