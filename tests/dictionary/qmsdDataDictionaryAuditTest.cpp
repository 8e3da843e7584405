/*
 * Tests how an audit descriptor attached to a table keeps a nested "Audit Log" table in step with
 * that table's fields. A test takes the sample dictionary, attaches the descriptor and calls
 * CheckValid(true), which creates, repairs, renames or replaces the log; the test then looks the
 * log up by name and inspects its fields and indexes. The descriptor has to be attached before
 * that call, and field changes show in the log only after another one. The last test leaves
 * building aside and compares the descriptor's stream body byte by byte.
 */
#include "dictionary/qmsdDataDictionaryAudit.h"

#include "AddonDictionaryTestSupport.h"
#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdValidationDescriptors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm
{
namespace
{

using addontest::AddonDictionaryTest;
using addontest::Contains;
using addontest::Raised;
using addontest::SampleDictionary;

// The helpers return or read descriptors that live inside the dictionary a test holds in its smart
// pointer, so those pointers are good only while that dictionary exists.
class AuditDescriptorTest : public AddonDictionaryTest
{
  protected:
    static TqmAuditDescriptor* AddAudit(TqmBaseTableDescriptor& aTable)
    {
        // AddCustom is given the class to create, which is what makes the cast to the audit type
        // valid.
        auto* audit = static_cast<TqmAuditDescriptor*>(
            aTable.CustomDescsDescriptor()->AddCustom(u"Audit", TqmAuditDescriptor::StaticClass()));
        // Auditing is switched on here because the tests expect the next build to produce a log.
        audit->SetUseAudit(true);
        return audit;
    }

    // Names come in table order, so comparisons with this list also check where a created or
    // renamed table ends up.
    static std::vector<std::u16string> TableNames(TqmBaseTableDescriptor& aTable)
    {
        std::vector<std::u16string> names;
        for (int32_t i = 0; i < aTable.TablesDescriptor()->TableCount(); ++i)
            names.push_back(aTable.TablesDescriptor()->TableDescriptor(i)->Name());
        return names;
    }

    // The key fields of an index as field names.
    static std::vector<std::u16string> KeyFields(TqmBaseTableDescriptor& aTable, std::u16string_view aIndex)
    {
        std::vector<std::u16string> names;
        // The index must exist and have a composite key: the lookup result is used without a
        // check.
        auto* key = static_cast<TqmCompKeyDescriptor*>(
            aTable.IndicesDescriptor()->GetDescriptorFromName(aIndex)->KeyDescriptor());
        for (int32_t i = 0; i < key->KeyFieldCount(); ++i)
            names.push_back(key->ckdGetKeyField(i)->Field()->Name());
        return names;
    }
};

} // namespace

TEST_F(AuditDescriptorTest, BuildCreatesTheAuditTable)
{
    auto d = SampleDictionary();
    // Field 2 is Title. Its locale serves twice: the log must receive a copy of it, and later it
    // makes the write for client 19999 fail.
    d->FieldsDescriptor()->FieldDescriptor(2)->AddLocaleDescriptor()->SetIgnoreWidth(true);
    TqmAuditDescriptor* audit = AddAudit(*d);
    std::vector<std::u16string> created;
    // Collects each name the descriptor reports, so a later size of 1 shows that the second build
    // created nothing.
    audit->OnChildtableCreated = [&](const std::u16string& aName) { created.push_back(aName); };

    d->CheckValid(false);
    EXPECT_EQ(d->TablesDescriptor()->GetTableIndexFromName(u"Audit Log"), -1) << "only a build maintains it";
    d->CheckValid(true);
    ASSERT_EQ(created, std::vector<std::u16string>{u"Audit Log"});
    TqmBaseTableDescriptor* log = d->GetChild(u"Audit Log");
    TqmFieldsDescriptor* fields = log->FieldsDescriptor();
    // Five fields copied from "orders" plus four audit fields.
    ASSERT_EQ(fields->FieldCount(), 9);
    // The copies keep the positions 0 to 4 of their originals. They are never required, whatever
    // the original says.
    for (int32_t i = 0; i < 5; ++i)
    {
        TqmFieldDescriptor* own = d->FieldsDescriptor()->FieldDescriptor(i);
        TqmFieldDescriptor* copy = fields->FieldDescriptor(i);
        EXPECT_EQ(copy->Name(), own->Name());
        EXPECT_EQ(copy->FieldType(), own->FieldType());
        EXPECT_EQ(copy->Units(), own->Units());
        EXPECT_FALSE(copy->Required());
    }
    ASSERT_NE(fields->FieldDescriptor(2)->LocaleDescriptor(), nullptr);
    EXPECT_TRUE(fields->FieldDescriptor(2)->LocaleDescriptor()->IgnoreWidth()) << "own locales are copied";
    struct Expected
    {
        const char16_t* Name;
        const char16_t* Desc;
        TqmFieldType Type;
        int32_t Units;
    };
    // The audit fields follow the copied ones in this order, at positions 5 to 8, hence the 5 + i
    // below.
    const Expected audits[] = {{u"Audit Changed At", u"Audit Timestamp", qmtDateTime, 0},
                               {u"Audit User ID", u"Audit User Identification", qmtWideString, 100},
                               {u"Audit Custom Data", u"Audit Custom Data", qmtWideString, 100},
                               {u"Audit Update Type", u"Audit Update Type", qmtWideChar, 1}};
    for (int32_t i = 0; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        TqmFieldDescriptor* f = fields->FieldDescriptor(5 + i);
        EXPECT_EQ(f->Name(), audits[i].Name);
        EXPECT_EQ(f->Desc(), audits[i].Desc);
        EXPECT_EQ(f->FieldType(), audits[i].Type);
        EXPECT_EQ(f->Units(), audits[i].Units);
    }
    // The change time fills itself in through a current date and time default; comparing ClassType
    // accepts exactly that class and no derived one.
    ASSERT_NE(fields->FieldDescriptor(5)->DefaultValue(), nullptr);
    EXPECT_EQ(fields->FieldDescriptor(5)->DefaultValue()->ClassType(),
              TqmCurrentDateTimeDefaultValueDescriptor::StaticClass());
    // The two indexes hold the same two fields in opposite order, so the order of the names
    // matters in these comparisons.
    EXPECT_EQ(KeyFields(*log, u"By Changed At and User ID"),
              (std::vector<std::u16string>{u"Audit Changed At", u"Audit User ID"}));
    EXPECT_EQ(KeyFields(*log, u"By User ID and Changed At"),
              (std::vector<std::u16string>{u"Audit User ID", u"Audit Changed At"}));
    EXPECT_EQ(log->IndicesDescriptor()->GetDescriptorFromName(u"By User ID and Changed At")->Dups(), idAll);
    // With dynamic_cast another kind of record descriptor gives null and stops at the assertion,
    // instead of being read as a heap record.
    auto* record = dynamic_cast<TqmHeapRecordDescriptor*>(log->RecordDescriptor());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->RecordEngine(), u"Variable");
    ASSERT_NE(record->RecordCompressionDescriptor(), nullptr);
    EXPECT_EQ(record->RecordCompressionDescriptor()->RecordCompressionEngine(), u"Smart");

    // A second build keeps the matching table as it is.
    audit->OnChildtableRenamed = [&](const std::u16string&, const std::u16string&)
    { ADD_FAILURE() << "renamed"; };
    // Nothing changed since the first build, so neither callback may fire: a rename fails the test
    // at once, a creation would raise the count above 1.
    d->CheckValid(true);
    EXPECT_EQ(created.size(), 1u);
    EXPECT_EQ(TableNames(*d), (std::vector<std::u16string>{u"Lines", u"Audit Log"}));

    // The whole dictionary streams and reads back in every version that carries it.
    for (int32_t client : {45028, 30000, 20000})
    {
        SCOPED_TRACE(client);
        auto copy = addontest::RoundTrip(*d, client);
        EXPECT_TRUE(copy->IsEqual(d.get()));
    }
    // The old layout carries the root's custom descriptors without the nested tables (and fields
    // without locales of their own).
    EXPECT_EQ(Raised([&] { addontest::DictStream(*d, 19999); }).Code, 12039u);
    // Without the locale the write that just raised 12039 succeeds. The copy then holds an equal
    // audit descriptor but no nested tables, not even "Lines".
    d->FieldsDescriptor()->FieldDescriptor(2)->RemoveLocaleDescriptor();
    auto old = addontest::RoundTrip(*d, 19999);
    const int32_t index = old->CustomDescsDescriptor()->GetCustomDescriptorFromName(u"Audit");
    ASSERT_GE(index, 0);
    EXPECT_TRUE(old->CustomDescsDescriptor()->CustomDescriptor(index)->IsEqual(audit));
    EXPECT_EQ(old->TablesDescriptor()->TableCount(), 0);
}

// Goes through three outcomes of a rebuild on one dictionary: the log is repaired in place, moved
// aside for a new one, and finally discarded. Each stage starts from the tables the previous one
// left.
TEST_F(AuditDescriptorTest, OutdatedTablesAreRenamedAndShortTextsWidened)
{
    auto d = SampleDictionary();
    TqmAuditDescriptor* audit = AddAudit(*d);
    d->CheckValid(true);
    TqmBaseTableDescriptor* log = d->GetChild(u"Audit Log");

    // Narrow the two text columns the way an older table had them: widening brings them back.
    TqmFieldsDescriptor* logFields = log->FieldsDescriptor();
    for (const char16_t* name : {u"Audit User ID", u"Audit Custom Data"})
    {
        const int32_t at = logFields->GetFieldFromName(name);
        TqmFieldDescriptor* old = logFields->FieldDescriptor(at);
        // Frees the name for the narrow field, which is inserted at the same position and pushes
        // the old one to at + 1.
        old->ChangeName(u"Narrow");
        logFields->InsertFieldAt(at, name, old->Desc(), qmtWideString, 50, 0, false);
        auto* byTime = static_cast<TqmCompKeyDescriptor*>(
            log->IndicesDescriptor()->GetDescriptorFromName(u"By Changed At and User ID")->KeyDescriptor());
        auto* byUser = static_cast<TqmCompKeyDescriptor*>(
            log->IndicesDescriptor()->GetDescriptorFromName(u"By User ID and Changed At")->KeyDescriptor());
        // Keys must point at the narrow field before the old one is removed. For "Audit User ID"
        // at position 6 the old field moves to 7, so key fields numbered 7 are set back to 6.
        // "Audit Custom Data" is in neither index, so its pass changes no key.
        for (TqmCompKeyDescriptor* key : {byTime, byUser})
            for (int32_t k = 0; k < key->KeyFieldCount(); ++k)
                if (key->ckdGetKeyField(k)->FieldNumber() == at + 1)
                    key->ckdGetKeyField(k)->SetFieldNumber(at);
        logFields->RemoveField(at + 1);
    }
    // Field 1 is the copied Customer. A default value and validations are planted here so that the
    // rebuild has something to strip.
    logFields->FieldDescriptor(1)->AddDefaultValue(TqmConstDefaultValueDescriptor::StaticClass());
    logFields->AddValidations();
    ASSERT_EQ(logFields->FieldDescriptor(logFields->GetFieldFromName(u"Audit User ID"))->Units(), 50);
    // Taken while both texts are still 50 characters wide. This field lies behind them, so each
    // text widened by 50 characters of 2 bytes moves it by 100 bytes, 200 in total.
    const int32_t updateTypeOffset =
        logFields->FieldDescriptor(logFields->GetFieldFromName(u"Audit Update Type"))->Offset();
    d->CheckValid(true);
    for (const char16_t* name : {u"Audit User ID", u"Audit Custom Data"})
    {
        TqmFieldDescriptor* f = logFields->FieldDescriptor(logFields->GetFieldFromName(name));
        EXPECT_EQ(f->Units(), 100);
        // 100 characters of 2 bytes plus 2 more bytes.
        EXPECT_EQ(f->Length(), 202);
    }
    EXPECT_EQ(logFields->FieldDescriptor(logFields->GetFieldFromName(u"Audit Update Type"))->Offset(),
              updateTypeOffset + 2 * 100)
        << "the layout is recomputed";
    EXPECT_EQ(KeyFields(*log, u"By User ID and Changed At"),
              (std::vector<std::u16string>{u"Audit User ID", u"Audit Changed At"}));
    EXPECT_EQ(logFields->FieldDescriptor(1)->DefaultValue(), nullptr)
        << "the kept table validates nothing it logs";
    EXPECT_EQ(logFields->Validations(), nullptr);
    EXPECT_EQ(TableNames(*d), (std::vector<std::u16string>{u"Lines", u"Audit Log"}));

    // A changed field makes the table outdated: it moves aside under the next free number.
    for (const char16_t* name : {u"Audit Log Old_7", u"Audit Log Old_x"})
    {
        // Two tables that already look like moved logs: the suffix 7 counts, so the next number is
        // 8, while the suffix x is no number and is passed over.
        TqmNestedTableDescriptor* old = d->TablesDescriptor()->AddTable(name);
        old->FieldsDescriptor()->AddField(u"x", u"", qmtInt32, 0, 0, false);
        old->AddRecordDescriptor();
    }
    std::vector<std::pair<std::u16string, std::u16string>> renamed;
    audit->OnChildtableRenamed = [&](const std::u16string& a, const std::u16string& b)
    { renamed.emplace_back(a, b); };
    // The log lacks this sixth field, and unlike a short text that is not repaired in place.
    d->FieldsDescriptor()->AddField(u"Extra", u"", qmtInt16, 0, 0, false);
    d->CheckValid(true);
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0].first, u"Audit Log");
    EXPECT_EQ(renamed[0].second, u"Audit Log Old_8");
    // The renamed table keeps its place after "Lines", and the new log is appended at the end.
    EXPECT_EQ(TableNames(*d), (std::vector<std::u16string>{u"Lines", u"Audit Log Old_8", u"Audit Log Old_7",
                                                           u"Audit Log Old_x", u"Audit Log"}));
    // Six own fields plus four audit fields. The log is fetched by name again because logFields
    // still belongs to the table that was moved aside.
    EXPECT_EQ(d->GetChild(u"Audit Log")->FieldsDescriptor()->FieldCount(), 10);

    // The owner may throw the table away instead: a fresh one, nothing renamed.
    audit->OnCanDiscardAuditTable = [](bool& aDiscard) { aDiscard = true; };
    // The seventh own field outdates the log again. As the callback allows discarding, the rename
    // count stays at 1 and the new log has 7 + 4 = 11 fields.
    d->FieldsDescriptor()->AddField(u"More", u"", qmtInt16, 0, 0, false);
    d->CheckValid(true);
    EXPECT_EQ(renamed.size(), 1u);
    EXPECT_EQ(d->GetChild(u"Audit Log")->FieldsDescriptor()->FieldCount(), 11);
}

TEST_F(AuditDescriptorTest, NestedTablesLogTheirOwnFields)
{
    auto d = SampleDictionary();
    TqmBaseTableDescriptor* lines = d->GetChild(u"Lines");
    // The descriptor sits on "Lines", so the log is created below that table, under the path
    // "Lines:Audit Log", and the root gets none.
    AddAudit(*lines);
    d->CheckValid(true);
    EXPECT_EQ(d->TablesDescriptor()->GetTableIndexFromName(u"Audit Log"), -1);
    TqmFieldsDescriptor* log = d->GetChild(u"Lines:Audit Log")->FieldsDescriptor();
    ASSERT_EQ(log->FieldCount(), 3 + 4);
    EXPECT_EQ(log->FieldDescriptor(1)->Name(), u"OrderID");
    EXPECT_TRUE(TqmAuditDescriptor::FieldsDescriptorContainsAllFields(log, lines->FieldsDescriptor()));
    // A second build finds the table matching and leaves it.
    d->CheckValid(true);
    // A rename would have left a second table here.
    EXPECT_EQ(lines->TablesDescriptor()->TableCount(), 1);
}

TEST_F(AuditDescriptorTest, ContainsAllFieldsRules)
{
    auto d = SampleDictionary();
    AddAudit(*d);
    d->CheckValid(true);
    TqmFieldsDescriptor* own = d->FieldsDescriptor();
    TqmFieldsDescriptor* log = d->GetChild(u"Audit Log")->FieldsDescriptor();
    // The first argument is the log and the second the audited fields; swapping them changes the
    // question.
    EXPECT_TRUE(TqmAuditDescriptor::FieldsDescriptorContainsAllFields(log, own));
    EXPECT_FALSE(TqmAuditDescriptor::FieldsDescriptorContainsAllFields(own, own))
        << "it must have more fields";
    log->FieldDescriptor(8)->ChangeName(u"Audit Kind");
    EXPECT_FALSE(TqmAuditDescriptor::FieldsDescriptorContainsAllFields(log, own))
        << "an audit field is missing";
    // Restores the name, so that the next failure can come only from the locale.
    log->FieldDescriptor(8)->ChangeName(u"Audit Update Type");
    // The log was built before this locale existed and therefore has none on its copy of Title.
    own->FieldDescriptor(2)->AddLocaleDescriptor();
    EXPECT_FALSE(TqmAuditDescriptor::FieldsDescriptorContainsAllFields(log, own))
        << "a locale only on one side";
}

TEST_F(AuditDescriptorTest, BodyVersionsAndReadOnly)
{
    auto d = SampleDictionary();
    TqmAuditDescriptor* audit = AddAudit(*d);
    audit->SetIncludeBlobFields(true);
    const std::vector<uint8_t> body = addontest::Encode([&](TqmWriter& w) { audit->SaveToWriter(w, 45028); });
    const std::vector<uint8_t> expected = addontest::Encode(
        [&](TqmWriter& w)
        {
            w.WriteInteger(3);
            w.WriteListBegin();
            w.WriteListEnd();
            w.WriteInteger(audit->ID());
            w.WriteString(u"");
            // The descriptor's own part starts here: version 2, then UseAudit and
            // IncludeBlobFields in a list. What stands before it is the part of the base item.
            w.WriteInteger(2);
            w.WriteListBegin();
            w.WriteBoolean(true);
            w.WriteBoolean(true);
            w.WriteListEnd();
        });
    EXPECT_EQ(body, expected);

    auto* other = static_cast<TqmAuditDescriptor*>(
        d->CustomDescsDescriptor()->AddCustom(u"Other", TqmAuditDescriptor::StaticClass()));
    EXPECT_FALSE(other->IsEqual(audit)) << "names differ";
    // Builds a body with a chosen version for the audit part. Only version 2 gets the second flag,
    // so version 1 carries UseAudit alone.
    const auto withVersion = [&](int32_t aVersion)
    {
        return addontest::Encode(
            [&](TqmWriter& w)
            {
                // A plain item writes the base part, so the bytes before the version are the ones
                // the base class reads.
                TqmDictionaryItem probe(nullptr);
                probe.SaveToWriter(w, 45028);
                w.WriteInteger(aVersion);
                w.WriteListBegin();
                w.WriteBoolean(true);
                if (aVersion == 2) w.WriteBoolean(true);
                w.WriteListEnd();
            });
    };
    // Set beforehand so that false after the load shows that reading version 1 resets the flag
    // rather than leaving it alone.
    other->SetIncludeBlobFields(true);
    addontest::LoadBody(*other, withVersion(1));
    EXPECT_TRUE(other->UseAudit());
    EXPECT_FALSE(other->IncludeBlobFields()) << "version 1 has no IncludeBlobFields";
    // Version 3 is above the 2 that the descriptor writes, and the load refuses it with 15498.
    EXPECT_EQ(Raised([&] { addontest::LoadBody(*other, withVersion(3)); }).Code, 15498u);

    // Read-only is set on the dictionary, yet the setters of the audit descriptor inside it must
    // raise 15500. Both flags are true at this point, so each call asks for a real change.
    d->MakeReadOnly();
    EXPECT_EQ(Raised([&] { audit->SetUseAudit(false); }).Code, 15500u);
    EXPECT_EQ(Raised([&] { audit->SetIncludeBlobFields(false); }).Code, 15500u);
}

} // namespace qm
