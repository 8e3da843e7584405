/*
 * Carries out a change to a session's passwords in one of four modes, and copies, compares, prints
 * and streams the node that describes it. Bind and ExecuteDirect both go through ApplyMode, which
 * picks the actions from the mode and calls back into a database proxy or a password keeper. The
 * list is created by the first AddPassword, so a nil list means that no password was given.
 */
#include "sql/qmsqlBaseSetPasswords.h"

#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlProxiesDatabase.h"

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlSetPasswords, TqmSqlRootNode)

namespace
{

// The smallest streamed password: its int32 length.
constexpr int32_t cMinStreamedPassword = 4;

// The value of a character string literal as written: inner doubled apostrophes stand for one.
std::u16string StringLiteralValue(const std::u16string& aText)
{
    if (aText.size() < 2 || aText.front() != u'\'' || aText.back() != u'\'') return SqlDequote(aText);
    std::u16string value;
    // The loop leaves out the enclosing apostrophes. For 'it''s' it takes i and t, then one
    // apostrophe at index 3, skips its twin at index 4 and ends with s, giving it's. The last test
    // keeps the closing apostrophe from counting as a twin.
    for (size_t i = 1; i + 1 < aText.size(); ++i)
    {
        value += aText[i];
        if (aText[i] == u'\'' && aText[i + 1] == u'\'' && i + 2 < aText.size()) ++i;
    }
    return value;
}

// The reverse of StringLiteralValue: it's becomes 'it''s', so the text from ToString is again a
// valid literal.
std::u16string QuotedPassword(const std::u16string& aPassword)
{
    std::u16string text = u"'";
    for (char16_t c : aPassword)
        text += c == u'\'' ? std::u16string(u"''") : std::u16string(1, c);
    return text + u"'";
}

} // namespace

void TqmSqlSetPasswords::AddPassword(PTokenRecord PW)
{
    AddPassword(StringLiteralValue(TokenRecordText(PW)));
}

void TqmSqlSetPasswords::AddPassword(const std::u16string& PW)
{
    if (!FPasswordList) FPasswordList = std::make_unique<TqmFastStringListIC>();
    FPasswordList->Add(PW);
}

// One place decides what each mode does; the proxy takes lists, a session one password at a time.
template <class RemoveAll, class Remove, class Add>
static void ApplyMode(TqmSqlSetPasswordsMode aMode, const TqmFastStringListIC* aList, RemoveAll aRemoveAll,
                      Remove aRemove, Add aAdd)
{
    // Removal has to come before adding: in spReplaceWithList the other order would wipe the
    // passwords just added. It also runs without a list, so replacing with nothing empties the
    // session.
    if (aMode == spRemoveAll || aMode == spReplaceWithList) aRemoveAll();
    if (!aList) return;
    if (aMode == spRemoveList) aRemove(*aList);
    if (aMode == spAddList || aMode == spReplaceWithList) aAdd(*aList);
}

void TqmSqlSetPasswords::Bind(bool, TqmSqlContext* Context)
{
    // The node's own database wins over the context's; with neither there is no session to change
    // and binding does nothing.
    TqmSqlDatabaseProxy* proxy = Database() ? Database() : Context ? Context->DatabaseProxy() : nullptr;
    if (!proxy) return;
    ApplyMode(
        FMode, FPasswordList.get(), [&] { proxy->RemoveAllPasswords(); },
        [&](const TqmFastStringListIC& aList) { proxy->RemovePasswords(aList); },
        [&](const TqmFastStringListIC& aList) { proxy->AddPasswords(aList); });
}

uint32_t TqmSqlSetPasswords::ExecuteDirect(IqmSqlPasswordKeeper& aSession)
{
    ApplyMode(
        FMode, FPasswordList.get(), [&] { aSession.PasswordRemoveAll(); },
        [&](const TqmFastStringListIC& aList)
        {
            for (int i = 0; i < aList.Count(); ++i)
                aSession.PasswordRemove(aList.Get(i));
        },
        [&](const TqmFastStringListIC& aList)
        {
            for (int i = 0; i < aList.Count(); ++i)
                aSession.PasswordAdd(aList.Get(i));
        });
    return 0;
}

std::u16string TqmSqlSetPasswords::ToString()
{
    std::u16string text = u"SET PASSWORDS";
    if (!FPasswordList || FPasswordList->Count() == 0) return text;
    // spReplaceWithList gets no keyword, because a bare list of passwords is the replacing form.
    if (FMode == spAddList)
        text += u" ADD";
    else if (FMode == spRemoveList)
        text += u" REMOVE";
    for (int i = 0; i < FPasswordList->Count(); ++i)
        text += (i ? u", " : u" ") + QuotedPassword(FPasswordList->Get(i));
    return text;
}

// The modes are compared too: SET PASSWORDS ADD 'x' and REMOVE 'x' do opposite things.
bool TqmSqlSetPasswords::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlSetPasswords*>(ANode);
    if (!other || other->FMode != FMode) return false;
    // Two nodes without a list are equal; one with and one without are not. Past this line both
    // lists exist and are compared place by place, so order counts.
    if (!FPasswordList || !other->FPasswordList) return !FPasswordList && !other->FPasswordList;
    if (FPasswordList->Count() != other->FPasswordList->Count()) return false;
    for (int i = 0; i < FPasswordList->Count(); ++i)
        if (FPasswordList->Get(i) != other->FPasswordList->Get(i)) return false;
    return true;
}

void TqmSqlSetPasswords::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlSetPasswords>(Source);
    TqmSqlRootNode::Assign(Source);
    FMode = source.FMode;
    // The old list goes first, as AddPassword appends. A source without a list leaves this one
    // nil.
    FPasswordList.reset();
    if (source.FPasswordList)
        for (int i = 0; i < source.FPasswordList->Count(); ++i)
            AddPassword(source.FPasswordList->Get(i));
}

void TqmSqlSetPasswords::LoadFromStream(TqmSqlPSMReader& Stream)
{
    int32_t mode = Stream.ReadInt();
    // The range is checked on the integer, before the cast: 0 to 3 are modes, while 4 or -1 raises
    // as damaged.
    if (mode < spRemoveAll || mode > spReplaceWithList)
        Stream.RaiseDamaged(u"a SET PASSWORDS mode of " + IntToStr(mode));
    FMode = TqmSqlSetPasswordsMode(mode);
    FPasswordList.reset();
    // Even an empty password takes the 4 bytes of its length, so a count of 5 needs at least 20
    // bytes left. A count of 0 leaves the list nil, matching what SaveToStream writes for nil.
    for (int32_t count = Stream.ReadCount(cMinStreamedPassword); count > 0; --count)
        AddPassword(Stream.ReadLString());
}

void TqmSqlSetPasswords::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteInt(FMode);
    Stream.WriteInt(FPasswordList ? FPasswordList->Count() : 0);
    if (FPasswordList)
        for (int i = 0; i < FPasswordList->Count(); ++i)
            Stream.WriteLString(FPasswordList->Get(i));
}

} // namespace qm
