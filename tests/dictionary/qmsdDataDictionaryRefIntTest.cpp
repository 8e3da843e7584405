/*
 * The tests pin down how reference descriptors are stored in streams, compared, checked and kept
 * in step with field changes. The first group builds references under a bare TTestRoot, writes
 * them, and compares the bytes with streams put together by hand, or feeds such streams to the
 * reader. The second group puts references into a whole dictionary, where table names, indices and
 * field numbers can be resolved. Both groups meet the same split at client version 20000: below
 * it, passwords and SkipOnNull cannot be written and identifiers are left out. The path checks are
 * global hooks, which the first fixture sets after start and clears before stop.
 */
#include "dictionary/qmsdDataDictionaryRefInt.h"

#include "AddonDictionaryTestSupport.h"

#include "foundation/qmllUtils.h"
#include "platform/Exceptions.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace qm
{
namespace
{

using namespace addontest;

// A stand-in for the server's path checks: names of letters and digits, ":" between table names,
// "." and ".." allowed in child paths.
uint32_t TestTablePath(std::u16string_view aName, bool aNotFoundIfEmpty, bool)
{
    // An empty name is an error only when the caller asks for it through aNotFoundIfEmpty. This
    // path returns a bare code and sets no message, unlike the bad-character path below.
    if (aName.empty()) return aNotFoundIfEmpty ? qmTableDoesNotExistErrorCode : 0;
    for (char16_t c : aName)
        if (!(c == u':' || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')))
            return EqmBaseException::qmSetMessage(qmInvalidTableNameErrorCode, u"bad character");
    return 0;
}

// Stricter on empty names than TestTablePath, which can let them pass: here they are always
// invalid. Periods are taken at any position and digits are not, so "..:Lines" passes while "a/b"
// stops at the slash. No message is set, just the code returned.
uint32_t TestChildPath(std::u16string_view aName)
{
    if (aName.empty()) return qmInvalidTableNameErrorCode;
    for (char16_t c : aName)
        if (!(c == u':' || c == u'.' || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')))
            return qmInvalidTableNameErrorCode;
    return 0;
}

// Gives each test a started module with the path hooks in place. Setting a table name or checking
// a reference reaches these hooks, so the error codes the tests expect for bad names come from the
// two functions above.
class qmsdDataDictionaryRefInt : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The start comes before the hooks are set, and TearDown undoes the two steps in reverse
        // order.
        qmStartDataDictionaryRefInt();
        qmCheckTablePathRoutine = TestTablePath;
        qmCheckChildTablePathRoutine = TestChildPath;
    }
    void TearDown() override
    {
        // The hooks are globals that outlive the fixture, so they are cleared to keep the test
        // rules from reaching whatever runs next in the same process.
        qmCheckTablePathRoutine = nullptr;
        qmCheckChildTablePathRoutine = nullptr;
        qmStopDataDictionaryRefInt();
    }

    // A reference with two field sources and two actions, one with SkipOnNull.
    static void Fill(TqmReferenceDescriptor& aReference)
    {
        // The casts are unchecked, so aReference must have been made with the default table
        // target, that is, with nullptr as its target class. It should also be empty, because
        // callers later address the items added here as Source(0), Source(1), Action(0) and
        // Action(1).
        static_cast<TqmTableTargetCursorDescriptor*>(aReference.TargetCursor())->SetTableName(u"Customers");
        static_cast<TqmTableTargetCursorDescriptor*>(aReference.TargetCursor())->SetPassword(u"sécret");
        aReference.SetTargetIndex(u"ByID");
        static_cast<TqmFieldSourceDescriptor*>(aReference.AddSource())->SetFieldNumber(2);
        auto* second = static_cast<TqmFieldSourceDescriptor*>(aReference.AddSource());
        second->SetFieldNumber(4);
        second->SetSkipOnNull(true);
        aReference.AddAction(TqmCascadeDeleteActionDescriptor::StaticClass());
        aReference.AddAction(TqmTargetRequiredActionDescriptor::StaticClass())->SetSkipOnNull(true);
    }
};

// Writes the start that references, targets, sources and actions share in a stream. Clients below
// 20000 get 1 and an empty list, and aId is dropped, which is why the old-client test passes 0.
// From 20000 on it is 3, an empty list, the identifier and an empty string. For example, version
// 45028 with identifier 7 gives 3, an empty list, 7, "".
void ItemHeader(TqmWriter& w, int32_t aClientVersion, int32_t aId)
{
    if (aClientVersion < 20000)
    {
        w.WriteInteger(1);
        w.WriteListBegin();
        w.WriteListEnd();
        return;
    }
    w.WriteInteger(3);
    w.WriteListBegin();
    w.WriteListEnd();
    w.WriteInteger(aId);
    w.WriteString(u"");
}

} // namespace

// Covers the default classes and values, then the exact bytes of a filled reference, then reading
// and assigning. The expected stream is built from writer primitives and not from another
// descriptor, so a change in layout shows up as a difference in bytes.
TEST_F(qmsdDataDictionaryRefInt, DefaultsAndStreamForm)
{
    auto root = Make<TTestRoot>();
    auto reference = Make<TqmReferenceDescriptor>(root.get(), nullptr);
    EXPECT_EQ(reference->TargetCursor()->ClassType(), TqmTableTargetCursorDescriptor::StaticClass());
    TqmBaseSourceDescriptor* source = reference->AddSource();
    EXPECT_EQ(source->ClassType(), TqmFieldSourceDescriptor::StaticClass());
    // A new source belongs to no field yet, and -1 marks that state. FieldSourcesFollowMovedFields
    // relies on the same value.
    EXPECT_EQ(static_cast<TqmFieldSourceDescriptor*>(source)->FieldNumber(), -1);
    TqmBaseActionDescriptor* action = reference->AddAction();
    EXPECT_EQ(action->ClassType(), TqmBlockDeleteActionDescriptor::StaticClass());
    reference->RemoveSource(source);
    reference->RemoveAction(0);
    // The action list is already empty here, so index 3 is out of range. The call must neither
    // throw nor push the count away from 0.
    reference->RemoveAction(3);
    reference->RemoveSource(source);
    EXPECT_EQ(reference->SourceCount(), 0);
    EXPECT_EQ(reference->ActionCount(), 0);

    Fill(*reference);
    // The identifiers are part of the stream for this client version and are given out when the
    // items are made, so they have to be read from the live objects before the expected bytes can
    // be built.
    const int32_t id = reference->ID();
    const int32_t targetId = reference->TargetCursor()->ID();
    const int32_t s0 = reference->Source(0)->ID(), s1 = reference->Source(1)->ID();
    const int32_t a0 = reference->Action(0)->ID(), a1 = reference->Action(1)->ID();
    const Bytes written = Encode([&](TqmWriter& w) { reference->SaveToWriter(w, qmClientVersionCopy); });
    // The order is fixed: the reference's header and version, the target with its own header, the
    // index name, the list of sources, and last the list of actions. The target comes without a
    // class name in front, while each list item starts with one.
    const Bytes expected = Encode(
        [&](TqmWriter& w)
        {
            ItemHeader(w, 45028, id);
            w.WriteInteger(1);
            ItemHeader(w, 45028, targetId); // table target: base 1, own 2, name, password
            w.WriteInteger(1);
            w.WriteInteger(2);
            w.WriteString(u"Customers");
            w.WriteWideString_(u"sécret");
            w.WriteString(u"ByID");
            w.WriteListBegin();
            // Each source is its class name, a header, base version 2 with the SkipOnNull flag,
            // own version 1 and the field number. The second one, with field 4 and the flag set,
            // therefore ends in 2, true, 1, 4.
            for (auto [sid, number, skip] : {std::tuple{s0, 2, false}, std::tuple{s1, 4, true}})
            {
                w.WriteString(u"TqmFieldSourceDescriptor");
                ItemHeader(w, 45028, sid);
                w.WriteInteger(2);
                w.WriteBoolean(skip);
                w.WriteInteger(1);
                w.WriteInteger(number);
            }
            w.WriteListEnd();
            w.WriteListBegin();
            w.WriteString(u"TqmCascadeDeleteActionDescriptor");
            ItemHeader(w, 45028, a0);
            // Actions use the same base part as sources, version 2 and the flag, but nothing
            // follows their own version number.
            w.WriteInteger(2);
            w.WriteBoolean(false);
            w.WriteInteger(1);
            w.WriteString(u"TqmTargetRequiredActionDescriptor");
            ItemHeader(w, 45028, a1);
            w.WriteInteger(2);
            w.WriteBoolean(true);
            w.WriteInteger(1);
            w.WriteListEnd();
        });
    EXPECT_EQ(written, expected);

    // Read back into a reference that already has items: the stream's lists replace them.
    auto copy = Make<TqmReferenceDescriptor>(root.get(), nullptr);
    // One source against two in the stream and three actions against two make the lists both grow
    // and shrink during the read. Reading that appended, or that overwrote without trimming, would
    // give wrong counts below.
    copy->AddSource();
    copy->AddAction();
    copy->AddAction();
    copy->AddAction();
    Decode(written, [&](TqmReader& r) { copy->LoadFromReader(r); });
    EXPECT_TRUE(copy->IsEqual(reference.get()));
    EXPECT_EQ(copy->SourceCount(), 2);
    EXPECT_EQ(copy->ActionCount(), 2);
    EXPECT_TRUE(copy->Source(1)->SkipOnNull());
    EXPECT_TRUE(copy->Action(1)->SkipOnNull());
    // The password needs its own check, because IsEqual does not compare it and would miss its
    // loss.
    EXPECT_EQ(static_cast<TqmTableTargetCursorDescriptor*>(copy->TargetCursor())->Password(), u"sécret");
    // Writing the copy again must give the same bytes, which also proves that loading took over
    // the identifiers from the stream. Assign differs in this, as the end of the test shows.
    EXPECT_EQ(Encode([&](TqmWriter& w) { copy->SaveToWriter(w, qmClientVersionCopy); }), written);

    // Copies by stream of the other target kinds.
    for (TqmClass target :
         {TqmCloneTargetCursorDescriptor::StaticClass(), TqmRelativeTargetCursorDescriptor::StaticClass()})
    {
        SCOPED_TRACE(Utf16ToUtf8(target->ClassName()));
        auto a = Make<TqmReferenceDescriptor>(root.get(), target);
        // Of the two kinds in this loop, just the relative target has a table name to set. For the
        // clone target the cast gives null and the step is skipped.
        if (auto* relative = dynamic_cast<TqmRelativeTargetCursorDescriptor*>(a->TargetCursor()))
            relative->SetTableName(u".Lines");
        a->SetTargetIndex(u"Primary");
        a->AddSource(nullptr);
        // The receiver is made with the same target class as the source of the copy. The target's
        // class name is not part of a reference's own stream, so it has to match beforehand.
        auto b = Make<TqmReferenceDescriptor>(root.get(), target);
        b->Assign(a.get());
        EXPECT_TRUE(b->IsEqual(a.get()));
        EXPECT_NE(b->ID(), a->ID()) << "a copy keeps its own identifier";
    }
}

// Starts from two equal references and changes one thing after another in b, so that each
// expectation has a known cause.
TEST_F(qmsdDataDictionaryRefInt, EqualityRules)
{
    auto root = Make<TTestRoot>();
    auto a = Make<TqmReferenceDescriptor>(root.get(), nullptr);
    auto b = Make<TqmReferenceDescriptor>(root.get(), nullptr);
    Fill(*a);
    Fill(*b);
    EXPECT_TRUE(a->IsEqual(b.get()));
    b->SetTargetIndex(u"BYID");
    static_cast<TqmTableTargetCursorDescriptor*>(b->TargetCursor())->SetTableName(u"CUSTOMERS");
    static_cast<TqmTableTargetCursorDescriptor*>(b->TargetCursor())->SetPassword(u"other");
    EXPECT_TRUE(a->IsEqual(b.get())) << "names ignore case; the password is not compared";
    static_cast<TqmFieldSourceDescriptor*>(b->Source(1))->SetFieldNumber(5);
    EXPECT_FALSE(a->IsEqual(b.get()));
    // The field number goes back to 4 so that the next difference comes from the removed action
    // alone.
    static_cast<TqmFieldSourceDescriptor*>(b->Source(1))->SetFieldNumber(4);
    b->RemoveAction(1);
    EXPECT_FALSE(a->IsEqual(b.get()));
    // Both references have two actions again, so the count no longer tells them apart and the
    // second action itself has to.
    b->AddAction(TqmBlockModifyActionDescriptor::StaticClass());
    EXPECT_FALSE(a->IsEqual(b.get())) << "actions of another class differ";
    auto clone = Make<TqmReferenceDescriptor>(root.get(), TqmCloneTargetCursorDescriptor::StaticClass());
    EXPECT_FALSE(clone->IsEqual(a.get())) << "targets of another kind differ";
}

// Client 19999 is the last one below the limit of 20000. The test compares the old layout byte by
// byte, reads it back, and then shows which settings stop such a client from being served.
TEST_F(qmsdDataDictionaryRefInt, OlderClients)
{
    auto root = Make<TTestRoot>();
    auto reference = Make<TqmReferenceDescriptor>(root.get(), nullptr);
    static_cast<TqmTableTargetCursorDescriptor*>(reference->TargetCursor())->SetTableName(u"Customers");
    reference->SetTargetIndex(u"ByID");
    static_cast<TqmFieldSourceDescriptor*>(reference->AddSource())->SetFieldNumber(1);
    reference->AddAction();
    // Without password and SkipOnNull an old client gets the version-1 forms.
    const Bytes old = Encode([&](TqmWriter& w) { reference->SaveToWriter(w, 19999); });
    const Bytes expected = Encode(
        [&](TqmWriter& w)
        {
            ItemHeader(w, 19999, 0);
            w.WriteInteger(1);
            ItemHeader(w, 19999, 0);
            w.WriteInteger(1);
            // Own version 1 of the table target ends after the name. Version 2 would be followed
            // by the password, which this client does not know.
            w.WriteInteger(1);
            w.WriteString(u"Customers");
            w.WriteString(u"ByID");
            w.WriteListBegin();
            w.WriteString(u"TqmFieldSourceDescriptor");
            ItemHeader(w, 19999, 0);
            // Base version 1 has no SkipOnNull flag behind it. The source is thus 1, 1 and then
            // field number 1, where a newer client would get 2, false, 1, 1.
            w.WriteInteger(1);
            w.WriteInteger(1);
            w.WriteInteger(1);
            w.WriteListEnd();
            w.WriteListBegin();
            w.WriteString(u"TqmBlockDeleteActionDescriptor");
            ItemHeader(w, 19999, 0);
            w.WriteInteger(1);
            w.WriteInteger(1);
            w.WriteListEnd();
        });
    EXPECT_EQ(old, expected);
    auto copy = Make<TqmReferenceDescriptor>(root.get(), nullptr);
    Decode(old, [&](TqmReader& r) { copy->LoadFromReader(r); });
    EXPECT_TRUE(copy->IsEqual(reference.get()));
    // The old stream holds no flag, so the reader must leave SkipOnNull at false.
    EXPECT_FALSE(copy->Source(0)->SkipOnNull());

    // What an old client cannot read is refused.
    const std::vector<std::pair<const char*, std::function<void(TqmReferenceDescriptor&)>>> refusals = {
        {"password", [](TqmReferenceDescriptor& r)
         { static_cast<TqmTableTargetCursorDescriptor*>(r.TargetCursor())->SetPassword(u"pw"); }},
        {"source SkipOnNull", [](TqmReferenceDescriptor& r) { r.Source(0)->SetSkipOnNull(true); }},
        {"action SkipOnNull", [](TqmReferenceDescriptor& r) { r.Action(0)->SetSkipOnNull(true); }},
    };
    for (const auto& [name, change] : refusals)
    {
        SCOPED_TRACE(name);
        auto subject = Make<TqmReferenceDescriptor>(root.get(), nullptr);
        // The subject is a new copy in each round. The shared reference stays plain, and no
        // setting carries over into the next case.
        subject->Assign(reference.get());
        change(*subject);
        EXPECT_EQ(ErrorOf([&] { Encode([&](TqmWriter& w) { subject->SaveToWriter(w, 15000); }); }).Code,
                  12039u);
        // The same subject that was just refused for 15000 must be written for 20000, so the
        // refusal depends on the client version and leaves the subject usable.
        EXPECT_NO_THROW(Encode([&](TqmWriter& w) { subject->SaveToWriter(w, 20000); }));
    }
}

// Puts streams together from small builders that take the version numbers as arguments, then reads
// each into a new reference. Wrong versions must give 15498 and unknown class names 15499.
TEST_F(qmsdDataDictionaryRefInt, DamagedBodiesAreRefused)
{
    auto root = Make<TTestRoot>();
    // Wraps a target and a pair of lists in a correct reference header, version and index name, so
    // that a case differs from a good stream just in the part it passes in.
    const auto reference =
        [](const std::function<void(TqmWriter&)>& aTarget, const std::function<void(TqmWriter&)>& aLists)
    {
        return Encode(
            [&](TqmWriter& w)
            {
                ItemHeader(w, 45028, 1);
                w.WriteInteger(1);
                aTarget(w);
                w.WriteString(u"ByID");
                aLists(w);
            });
    };
    const auto tableTarget = [](int32_t aBase, int32_t aOwn)
    {
        // The returned function outlives this call, so the version numbers are captured by copy.
        // The same holds for the source and action builders below, whose class name views point to
        // string literals.
        return [=](TqmWriter& w)
        {
            ItemHeader(w, 45028, 2);
            w.WriteInteger(aBase);
            w.WriteInteger(aOwn);
            w.WriteString(u"Customers");
            // The password is written for version 2 alone. Version 1 has none, and for version 3
            // the number itself is expected to be refused.
            if (aOwn == 2) w.WriteWideString_(u"");
        };
    };
    const auto noLists = [](TqmWriter& w)
    {
        w.WriteListBegin();
        w.WriteListEnd();
        w.WriteListBegin();
        w.WriteListEnd();
    };
    const auto oneSource = [](std::u16string_view aClass, int32_t aBase, int32_t aOwn)
    {
        return [=](TqmWriter& w)
        {
            w.WriteListBegin();
            w.WriteString(aClass);
            ItemHeader(w, 45028, 3);
            w.WriteInteger(aBase);
            // The flag goes with base version 2. The case with base version 3 leaves it out, as
            // the read should fail on the number.
            if (aBase == 2) w.WriteBoolean(true);
            w.WriteInteger(aOwn);
            w.WriteInteger(0);
            w.WriteListEnd();
            w.WriteListBegin();
            w.WriteListEnd();
        };
    };
    const auto oneAction = [](std::u16string_view aClass, int32_t aBase, int32_t aOwn)
    {
        return [=](TqmWriter& w)
        {
            // Sources come before actions in the stream, so an empty source list has to be written
            // first. Without it the action would be read as a source.
            w.WriteListBegin();
            w.WriteListEnd();
            w.WriteListBegin();
            w.WriteString(aClass);
            ItemHeader(w, 45028, 3);
            w.WriteInteger(aBase);
            if (aBase == 2) w.WriteBoolean(false);
            w.WriteInteger(aOwn);
            w.WriteListEnd();
        };
    };
    // One stream and the result expected from reading it. Code 0 is for streams that must load,
    // and a null Message means that the text is not compared. A given Message has to occur
    // somewhere in the error text, not match it as a whole.
    struct Case
    {
        const char* Name;
        Bytes Stream;
        uint32_t Code;
        const char16_t* Message;
    };
    // The limits are tested on both sides: a table target may be version 1 or 2 but not 3, and an
    // action's base version may not be 0 either. The stream for reference version 2 ends right
    // after that number, so the refusal has to come before the target is read.
    const std::vector<Case> cases = {
        {"valid", reference(tableTarget(1, 2), oneSource(u"TqmFieldSourceDescriptor", 2, 1)), 0, nullptr},
        {"table target version 1 without password", reference(tableTarget(1, 1), noLists), 0, nullptr},
        {"reference version 2",
         Encode(
             [](TqmWriter& w)
             {
                 ItemHeader(w, 45028, 1);
                 w.WriteInteger(2);
             }),
         15498, nullptr},
        {"target base version 2", reference(tableTarget(2, 2), noLists), 15498, nullptr},
        {"table target version 3", reference(tableTarget(1, 3), noLists), 15498, nullptr},
        {"source base version 3", reference(tableTarget(1, 2), oneSource(u"TqmFieldSourceDescriptor", 3, 1)),
         15498, nullptr},
        {"field source version 2", reference(tableTarget(1, 2), oneSource(u"TqmFieldSourceDescriptor", 2, 2)),
         15498, nullptr},
        {"unknown source", reference(tableTarget(1, 2), oneSource(u"TNoSource", 2, 1)), 15499,
         u"SourceDescriptor class is not supported: TNoSource"},
        {"action base version 0",
         reference(tableTarget(1, 2), oneAction(u"TqmClearModifyActionDescriptor", 0, 1)), 15498, nullptr},
        {"action version 2", reference(tableTarget(1, 2), oneAction(u"TqmClearModifyActionDescriptor", 1, 2)),
         15498, nullptr},
        {"unknown action", reference(tableTarget(1, 2), oneAction(u"TNoAction", 1, 1)), 15499,
         u"ActionDescriptor class is not supported: TNoAction"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        // A new reference for each case keeps a half-finished read from influencing the next one.
        auto target = Make<TqmReferenceDescriptor>(root.get(), nullptr);
        const ErrorInfo error =
            ErrorOf([&] { Decode(c.Stream, [&](TqmReader& r) { target->LoadFromReader(r); }); });
        EXPECT_EQ(error.Code, c.Code) << Utf16ToUtf8(error.Message);
        if (c.Message)
        {
            EXPECT_TRUE(Contains(error.Message, c.Message)) << Utf16ToUtf8(error.Message);
        }
    }
}

// Checks a reference outside a dictionary, from a missing table name up to a reference that is
// ready to build, and then shows that a read-only root blocks the setters.
TEST_F(qmsdDataDictionaryRefInt, ChecksAndTableNames)
{
    auto root = Make<TTestRoot>();
    auto reference = Make<TqmReferenceDescriptor>(root.get(), nullptr);
    auto* target = static_cast<TqmTableTargetCursorDescriptor*>(reference->TargetCursor());

    // The table name must be set and be a path.
    ErrorInfo e = ErrorOf([&] { reference->CheckValid(false); });
    EXPECT_EQ(e.Code, qmTableDoesNotExistErrorCode);
    EXPECT_TRUE(Contains(e.Message, u"Referential Integrity Target Table Name must be set"))
        << Utf16ToUtf8(e.Message);
    // The setter itself runs the path check, so a bad name is refused at once and not first in
    // CheckValid. The space in "bad name" is what TestTablePath stops at.
    EXPECT_EQ(ErrorOf([&] { target->SetTableName(u"bad name"); }).Code, qmInvalidTableNameErrorCode);
    EXPECT_EQ(ErrorOf([&] { target->SetTableName(u""); }).Code, qmTableDoesNotExistErrorCode);
    target->SetTableName(u"Orders:Lines");
    EXPECT_EQ(target->ReferencedTableName(), u"Orders:Lines");

    // A reference without sources, index or actions passes the plain check and fails the build check.
    EXPECT_NO_THROW(reference->CheckValid(false));
    // CheckValid(true) reports one missing part at a time, in the order sources, target index,
    // actions. Each step below supplies the part just reported and so brings the next message to
    // light.
    e = ErrorOf([&] { reference->CheckValid(true); });
    EXPECT_TRUE(Contains(e.Message, u"Referential Integrity Descriptor - No Referencing Fields"))
        << Utf16ToUtf8(e.Message);
    EXPECT_EQ(e.Code, 0u) << "without error code";
    reference->AddSource();
    EXPECT_TRUE(Contains(ErrorOf([&] { reference->CheckValid(true); }).Message,
                         u"Referential Integrity Descriptor - Target Index Missing"));
    reference->SetTargetIndex(u"ByID");
    EXPECT_TRUE(Contains(ErrorOf([&] { reference->CheckValid(true); }).Message,
                         u"Referential Integrity Descriptor - No Actions Selected"));
    reference->AddAction();
    // The source still has field number -1 here and the check passes. Field numbers are held
    // against real fields inside a dictionary, which ChecksInsideADictionary covers.
    EXPECT_NO_THROW(reference->CheckValid(true));

    // Relative targets take child paths.
    auto relative =
        Make<TqmReferenceDescriptor>(root.get(), TqmRelativeTargetCursorDescriptor::StaticClass());
    auto* child = static_cast<TqmRelativeTargetCursorDescriptor*>(relative->TargetCursor());
    e = ErrorOf([&] { relative->CheckValid(false); });
    // The code differs from that of a table target without a name, since TestChildPath treats an
    // empty name as invalid and not as a missing table.
    EXPECT_EQ(e.Code, qmInvalidTableNameErrorCode);
    EXPECT_TRUE(Contains(e.Message, u"Referential Integrity Target Table must be set"))
        << Utf16ToUtf8(e.Message);
    EXPECT_EQ(ErrorOf([&] { child->SetTableName(u"a/b"); }).Code, qmInvalidTableNameErrorCode);
    child->SetTableName(u"..:Lines");
    EXPECT_EQ(child->TableName(), u"..:Lines");

    // Setters wait for an editable dictionary.
    root->ReadOnly = true;
    // Each change would be accepted on an editable root: the names are well formed and the
    // addressed items exist. That way 15500 can come from the read-only state alone.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"table name", [&] { target->SetTableName(u"Other"); }},
        {"password", [&] { target->SetPassword(u"x"); }},
        {"relative name", [&] { child->SetTableName(u".X"); }},
        {"target index", [&] { reference->SetTargetIndex(u"X"); }},
        {"source skip", [&] { reference->Source(0)->SetSkipOnNull(true); }},
        {"action skip", [&] { reference->Action(0)->SetSkipOnNull(true); }},
        {"field number",
         [&] { static_cast<TqmFieldSourceDescriptor*>(reference->Source(0))->SetFieldNumber(3); }},
        {"add source", [&] { reference->AddSource(); }},
        {"remove action", [&] { reference->RemoveAction(0); }},
    };
    for (const auto& [name, change] : changes)
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(ErrorOf(change).Code, 15500u);
    }
    root->ReadOnly = false;
    // The refused calls must have left their mark nowhere: the name is still the one set earlier,
    // and the source count shows that the refused add did not take effect.
    EXPECT_EQ(target->TableName(), u"Orders:Lines");
    EXPECT_EQ(reference->SourceCount(), 1);
}

// Walks one source through removals, insertions and moves of fields. Old -1 stands for an
// insertion at New, New -1 for a removal of Old, and two real positions for a move.
TEST_F(qmsdDataDictionaryRefInt, FieldSourcesFollowMovedFields)
{
    auto root = Make<TTestRoot>();
    auto reference = Make<TqmReferenceDescriptor>(root.get(), nullptr);
    auto* source = static_cast<TqmFieldSourceDescriptor*>(reference->AddSource());
    source->SetFieldNumber(5);
    struct Step
    {
        int32_t Old, New, Expected;
    };
    // The steps build on each other, starting from 5. Removing 2 gives 4, inserting at 0 gives 5,
    // moving 4 to 7 closes the gap and gives 4, and moving 9 to 1 pushes it to 5. Removing 8 lies
    // above and changes nothing, and in the last step the source's own field moves from 5 to 0.
    const std::vector<Step> steps = {{2, -1, 4}, {-1, 0, 5}, {4, 7, 4}, {9, 1, 5}, {8, -1, 5}, {5, 0, 0}};
    for (const Step& s : steps)
    {
        // Both numbers go into one label for a failure message: the step from 4 to 7 shows as 407,
        // and the removal of 2 as 199.
        SCOPED_TRACE(s.Old * 100 + s.New);
        // Each change is announced by two calls, first with true and then with false. The refusal
        // tested below comes from the call with true.
        source->FieldChanged(true, s.Old, s.New);
        source->FieldChanged(false, s.Old, s.New);
        EXPECT_EQ(source->FieldNumber(), s.Expected);
    }
    // The source now sits at field 0, so this would remove the very field it refers to.
    const ErrorInfo e = ErrorOf([&] { source->FieldChanged(true, 0, -1); });
    EXPECT_EQ(e.Code, 15502u);
    EXPECT_TRUE(Contains(e.Message, u"because it is still referenced by an index")) << Utf16ToUtf8(e.Message);

    // A source without a field is not given the next inserted one.
    source->SetFieldNumber(-1);
    // An insertion has -1 as its old position, which equals the number of a source without a
    // field. Comparing the two numbers alone would hand the new field 0 to this source.
    source->FieldChanged(true, -1, 0);
    source->FieldChanged(false, -1, 0);
    EXPECT_EQ(source->FieldNumber(), -1);
}

// ---------------------------------------------------------------------------------------------------
// Inside a whole dictionary

namespace
{

using addontest::AddonDictionaryTest;

using addontest::Raised;
using addontest::SampleDictionary;

// Adds one reference of each target kind to a sample dictionary, which must have a nested table
// named "Lines". The tests below address them by position: the root has customers at 0 and the
// clone reference at 1, and Lines has its parent reference at 0.
class RefIntDictionaryTest : public AddonDictionaryTest
{
  protected:
    // The root references another table and itself; the nested table references its parent.
    static void AddReferences(TqmDataDictionary& d, bool aNewClientFeatures)
    {
        TqmRefIntegrityDescriptor* root = EnsureRefIntegrityDescriptor(&d);
        TqmReferenceDescriptor* customers = root->AddReference();
        auto* table = static_cast<TqmTableTargetCursorDescriptor*>(customers->TargetCursor());
        table->SetTableName(u"customers");
        // The flag switches the two things that clients below 20000 cannot take: this password and
        // SkipOnNull on the clone's action. With false, the root's references can be written for
        // 19999.
        if (aNewClientFeatures) table->SetPassword(u"pw");
        customers->SetTargetIndex(u"ByNumber");
        static_cast<TqmFieldSourceDescriptor*>(customers->AddSource())->SetFieldNumber(1);
        customers->AddAction(TqmTargetRequiredActionDescriptor::StaticClass());
        // The first argument is left null to get the default reference class, while the second
        // picks the kind of target.
        TqmReferenceDescriptor* self =
            root->AddReference(nullptr, TqmCloneTargetCursorDescriptor::StaticClass());
        self->SetTargetIndex(u"ByID");
        static_cast<TqmFieldSourceDescriptor*>(self->AddSource())->SetFieldNumber(1);
        self->AddAction(TqmBlockModifyActionDescriptor::StaticClass())->SetSkipOnNull(aNewClientFeatures);

        TqmRefIntegrityDescriptor* lines = EnsureRefIntegrityDescriptor(d.GetChild(u"Lines"));
        TqmReferenceDescriptor* parent =
            lines->AddReference(nullptr, TqmRelativeTargetCursorDescriptor::StaticClass());
        static_cast<TqmRelativeTargetCursorDescriptor*>(parent->TargetCursor())->SetTableName(u"..");
        parent->SetTargetIndex(u"ByID");
        static_cast<TqmFieldSourceDescriptor*>(parent->AddSource())->SetFieldNumber(1);
        parent->AddAction(TqmCascadeDeleteActionDescriptor::StaticClass());
        parent->AddAction(TqmTargetRequiredActionDescriptor::StaticClass());
    }
};

} // namespace

// Sends the dictionary through streams for clients on both sides of 20000. Newer versions must
// bring back the nested references and the identifiers as well, the old one just the root's
// references.
TEST_F(RefIntDictionaryTest, RoundTripsInEveryStreamVersion)
{
    auto d = SampleDictionary();
    AddReferences(*d, true);
    ASSERT_NO_THROW(d->CheckValid(true));
    for (int32_t client : {45028, 30900, 30000, 20000})
    {
        SCOPED_TRACE(client);
        auto copy = addontest::RoundTrip(*d, client);
        EXPECT_TRUE(copy->IsEqual(d.get()));
        TqmRefIntegrityDescriptor* read = FindRefIntegrityDescriptor(copy.get());
        ASSERT_NE(read, nullptr);
        ASSERT_EQ(read->ReferenceCount(), 2);
        // Checked apart from IsEqual, which ignores passwords.
        EXPECT_EQ(
            static_cast<TqmTableTargetCursorDescriptor*>(read->Reference(0)->TargetCursor())->Password(),
            u"pw");
        EXPECT_TRUE(read->Reference(1)->Action(0)->SkipOnNull());
        EXPECT_EQ(read->Reference(1)->ID(), FindRefIntegrityDescriptor(d.get())->Reference(1)->ID());
        TqmRefIntegrityDescriptor* nested = FindRefIntegrityDescriptor(copy->GetChild(u"Lines"));
        ASSERT_NE(nested, nullptr);
        // The name ".." is resolved through the copy's own table tree, so this also shows that the
        // nested references were attached to the right table after reading.
        EXPECT_EQ(nested->Reference(0)->TargetCursor()->ReferencedTableName(), u"orders");
    }

    // The old layout carries the root's custom descriptors (not the nested tables) in their old form;
    // what it cannot carry is refused.
    EXPECT_EQ(Raised([&] { addontest::DictStream(*d, 19999); }).Code, 12039u);
    auto plain = SampleDictionary();
    AddReferences(*plain, false);
    auto old = addontest::RoundTrip(*plain, 19999);
    TqmRefIntegrityDescriptor* read = FindRefIntegrityDescriptor(old.get());
    ASSERT_NE(read, nullptr);
    // Just the root's descriptors are compared, as those of the nested table are not carried in
    // the old layout and a comparison of whole dictionaries would not fit here.
    EXPECT_TRUE(read->IsEqual(FindRefIntegrityDescriptor(plain.get())));
    EXPECT_NE(read->Reference(0)->ID(), 0)
        << "without a stored identifier the item keeps the one it was made with";
}

// Follows the three target kinds to full table names, and then asks which tables and indices a
// reference depends on.
TEST_F(RefIntDictionaryTest, TargetsResolveThroughTheTableTree)
{
    auto d = SampleDictionary();
    AddReferences(*d, true);
    // Notes is placed below Lines and not below the root, so that the two ways of resolving a
    // relative name give different results.
    d->GetChild(u"Lines")->TablesDescriptor()->AddTable(u"Notes")->FieldsDescriptor()->AddField(
        u"N", u"", qmtInt32, 0, 0, false);
    TqmRefIntegrityDescriptor* root = FindRefIntegrityDescriptor(d.get());
    TqmRefIntegrityDescriptor* lines = FindRefIntegrityDescriptor(d->GetChild(u"Lines"));
    EXPECT_EQ(root->Reference(1)->TargetCursor()->ReferencedTableName(), u"orders")
        << "a clone target is its own table";

    // A period first: below the referencing table; otherwise below the root.
    auto* relative = static_cast<TqmRelativeTargetCursorDescriptor*>(lines->Reference(0)->TargetCursor());
    // The leading period stands for the referencing table, orders:Lines, so ".:Notes" becomes
    // orders:Lines:Notes. Without a period, "Lines" is looked up from the root and becomes
    // orders:Lines.
    relative->SetTableName(u".:Notes");
    EXPECT_EQ(relative->ReferencedTableName(), u"orders:Lines:Notes");
    relative->SetTableName(u"Lines");
    EXPECT_EQ(relative->ReferencedTableName(), u"orders:Lines");
    // The setter checks just the form of the path and accepts this name. That the table is missing
    // comes out in CheckValid, which searches the tree.
    relative->SetTableName(u"Notes");
    EXPECT_EQ(Raised([&] { relative->CheckValid(false); }).Code, 10024u) << "no Notes below the root";
    // Back to the parent, because the expectations below ask about references to the root table.
    relative->SetTableName(u"..");

    // What a reference refers to: its target table and that table's index named TargetIndex.
    TqmReferenceDescriptor* toParent = lines->Reference(0);
    EXPECT_TRUE(toParent->References(d.get()));
    EXPECT_FALSE(toParent->References(d->GetChild(u"Lines")));
    // The index is fetched under another spelling than the "ByID" stored in the reference. Another
    // index of the same table does not count, and neither does an index of the Lines table.
    EXPECT_TRUE(toParent->References(d->IndicesDescriptor()->GetDescriptorFromName(u"byid")));
    EXPECT_FALSE(toParent->References(d->IndicesDescriptor()->GetDescriptorFromName(u"ByTitle")));
    EXPECT_FALSE(toParent->References(d->GetChild(u"Lines")->IndicesDescriptor()->IndexDescriptor(0)));
    EXPECT_TRUE(root->Reference(1)->References(d.get()));
    // This target is the customers table outside the dictionary, so the root table is not what it
    // refers to.
    EXPECT_FALSE(root->Reference(0)->References(d.get()));
}

// Repeats the build checks where real fields exist, then lets the fields descriptor drive the
// source's number and its refusal.
TEST_F(RefIntDictionaryTest, ChecksInsideADictionary)
{
    auto d = SampleDictionary();
    TqmRefIntegrityDescriptor* ri = EnsureRefIntegrityDescriptor(d.get());
    EXPECT_EQ(EnsureRefIntegrityDescriptor(d.get()), ri) << "found, not added twice";
    TqmReferenceDescriptor* reference =
        ri->AddReference(nullptr, TqmCloneTargetCursorDescriptor::StaticClass());
    d->CheckValid(false);
    addontest::TRaised e = Raised([&] { d->CheckValid(true); });
    // Inside a dictionary the message is preceded by the name of the table concerned, which the
    // same check on a bare reference does not need to show.
    EXPECT_TRUE(
        Contains(e.Message, u"TableName: orders - Referential Integrity Descriptor - No Referencing Fields"))
        << Utf16ToUtf8(e.Message);
    auto* source = static_cast<TqmFieldSourceDescriptor*>(reference->AddSource());
    reference->SetTargetIndex(u"ByID");
    reference->AddAction();
    // The table has five fields at this point, numbered 0 to 4. Number 10 is therefore refused,
    // while 4, the last field, passes below.
    source->SetFieldNumber(10);
    e = Raised([&] { d->CheckValid(true); });
    EXPECT_EQ(e.Code, 10004u);
    EXPECT_TRUE(Contains(e.Message, u"Invalid field number: 10")) << Utf16ToUtf8(e.Message);
    source->SetFieldNumber(4);
    EXPECT_NO_THROW(d->CheckValid(true));

    // The source follows its field through the fields descriptor's changes.
    TqmFieldsDescriptor* fields = d->FieldsDescriptor();
    // Removing field 1 moves the source from 4 to 3, where its field Amount now is. That makes
    // removing field 3 the forbidden case, and inserting at 0 later moves the source back to 4.
    fields->RemoveField(1);
    EXPECT_EQ(source->FieldNumber(), 3);
    e = Raised([&] { fields->RemoveField(3); });
    EXPECT_EQ(e.Code, 15502u);
    EXPECT_TRUE(Contains(e.Message, u"Cannot remove field Amount because it is still referenced by an index"))
        << Utf16ToUtf8(e.Message);
    EXPECT_EQ(fields->FieldCount(), 4) << "the refused removal changed nothing";
    fields->InsertFieldAt(0, u"First", u"", qmtInt16, 0, 0, false);
    EXPECT_EQ(source->FieldNumber(), 4);

    // Read-only dictionaries refuse every change.
    d->MakeReadOnly();
    // Adding and removing are refused before the list is touched, so the count below must still be
    // 1.
    EXPECT_EQ(Raised([&] { ri->AddReference(); }).Code, 15500u);
    EXPECT_EQ(Raised([&] { ri->RemoveReference(0); }).Code, 15500u);
    EXPECT_EQ(Raised([&] { reference->SetTargetIndex(u"X"); }).Code, 15500u);
    EXPECT_EQ(ri->ReferenceCount(), 1);
}

// Damages one class name at a time in an otherwise good dictionary stream. This reaches the
// reference and target cursor names, which DamagedBodiesAreRefused does not cover.
TEST_F(RefIntDictionaryTest, UnknownClassesInADictionaryStream)
{
    auto d = SampleDictionary();
    AddReferences(*d, true);
    const std::vector<uint8_t> bytes = addontest::DictStream(*d, 45028);
    const auto replaced = [&](std::u16string_view aFrom, std::u16string_view aTo)
    { return WithClassNameReplaced(bytes, aFrom, aTo); };
    // Each replacement changes one letter and keeps the length of the name, so the name is the
    // sole difference from the good stream. The message must quote the altered name, and the last
    // argument checks that no part of the references stays in the dictionary that was being read.
    ExpectUnknownClasses(
        {
            {"reference", replaced(u"TqmReferenceDescriptor", u"TqmXeferenceDescriptor"),
             u"ReferenceDescriptor class is not supported: TqmXeferenceDescriptor"},
            {"target cursor", replaced(u"TqmTableTargetCursorDescriptor", u"TqmXableTargetCursorDescriptor"),
             u"TargetCursorDescriptor class is not supported: TqmXableTargetCursorDescriptor"},
            {"action", replaced(u"TqmTargetRequiredActionDescriptor", u"TqmXargetRequiredActionDescriptor"),
             u"ActionDescriptor class is not supported: TqmXargetRequiredActionDescriptor"},
        },
        [](TqmDataDictionary& aTarget) {
            EXPECT_EQ(FindRefIntegrityDescriptor(&aTarget), nullptr)
                << "a failed read leaves a new dictionary";
        });
}

} // namespace qm
