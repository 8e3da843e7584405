/*
 * Holds a dataset's index definitions in order and finds them by name or by key fields. A lookup
 * by name searches the list as it stands, while one by fields first has the dataset bring the list
 * up to date. The list owns its items through unique pointers, so a pointer handed out survives
 * later additions but not Clear or an Assign to the list.
 */
#include "client/dataset/IndexDefs.h"

#include "client/dataset/DataSet.h"
#include "client/dataset/DbConsts.h"
#include "foundation/qmllNameCompare.h"
#include "foundation/qmllUtils.h"

namespace qm
{

namespace
{

bool SameText(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() && qmSameTextLocaleIC(a, b);
}

} // namespace

int TIndexDef::Index() const
{
    if (!fCollection) return -1;
    for (int i = 0; i < fCollection->Count(); ++i)
        if (fCollection->Items(i) == this) return i;
    return -1;
}

// fCollection is left alone, so the copy stays a member of its own list.
void TIndexDef::Assign(const TIndexDef& aSource)
{
    if (&aSource == this) return;
    fName = aSource.fName;
    fFields = aSource.fFields;
    fCaseInsFields = aSource.fCaseInsFields;
    fDescFields = aSource.fDescFields;
    fExpression = aSource.fExpression;
    fOptions = aSource.fOptions;
}

TIndexDef* TIndexDefs::AddIndexDef()
{
    fItems.push_back(NewItem());
    return fItems.back().get();
}

TIndexDef* TIndexDefs::Add(const std::u16string& aName, const std::u16string& aFields, TIndexOptions aOptions)
{
    TIndexDef* def = AddIndexDef();
    def->SetName(aName);
    // For an expression index aFields carries the expression text, and Fields stays empty.
    if (aOptions.Contains(ixExpression))
        def->SetExpression(aFields);
    else
        def->SetFields(aFields);
    def->SetOptions(aOptions);
    return def;
}

void TIndexDefs::Assign(const TIndexDefs& aSource)
{
    // Clearing first would destroy the source when both are the same list.
    if (&aSource == this) return;
    fItems.clear();
    for (int i = 0; i < aSource.Count(); ++i)
        AddIndexDef()->Assign(*aSource.Items(i));
}

int TIndexDefs::IndexOf(std::u16string_view aName) const
{
    for (int i = 0; i < Count(); ++i)
        if (SameText(fItems[size_t(i)]->Name(), aName)) return i;
    return -1;
}

TIndexDef* TIndexDefs::Find(std::u16string_view aName) const
{
    const int i = IndexOf(aName);
    if (i < 0) DatabaseErrorFmt(SIndexNotFound, {aName}, fDataSet);
    return fItems[size_t(i)].get();
}

TIndexDef* TIndexDefs::GetIndexForFields(std::u16string_view aFields, bool aCaseInsensitive)
{
    Update();
    // Two passes let an exact match win over list order: for "A", the index "A" is chosen even if
    // "A;B" stands before it.
    for (bool exact : {true, false})
        for (const auto& def : fItems)
        {
            const TIndexOptions options = def->Options();
            if (options.Contains(ixDescending) || options.Contains(ixExpression)) continue;
            if (aCaseInsensitive && !options.Contains(ixCaseInsensitive)) continue;
            const std::u16string& fields = def->Fields();
            // The ';' right after the prefix makes it end on a whole field name: "ID" matches
            // "ID;NAME" but not "IDX;NAME".
            if (exact ? SameText(fields, aFields)
                      : fields.size() > aFields.size() && fields[aFields.size()] == u';' &&
                            SameText(std::u16string_view(fields).substr(0, aFields.size()), aFields))
                return def.get();
        }
    return nullptr;
}

TIndexDef* TIndexDefs::FindIndexForFields(std::u16string_view aFields)
{
    TIndexDef* def = GetIndexForFields(aFields, false);
    if (!def) DatabaseErrorFmt(SNoIndexForFields, {aFields}, fDataSet);
    return def;
}

void TIndexDefs::Update()
{
    if (fDataSet) fDataSet->UpdateIndexDefs();
}

} // namespace qm
