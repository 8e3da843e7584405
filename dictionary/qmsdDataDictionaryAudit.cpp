/*
 * Keeps a table's nested audit table in step with the table's own fields during a build check.
 * CheckValid leads into MaintainAuditTable, which looks the audit table up by name and creates it,
 * keeps it, or renames it to a numbered old name and creates a new one.
 * FieldsDescriptorContainsAllFields decides between keeping and renaming, so the layout that
 * CreateAuditTable produces and the layout that comparison accepts have to change together. The
 * three callbacks let an owner discard the table beforehand and follow creations and renames.
 */
#include "dictionary/qmsdDataDictionaryAudit.h"

#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "platform/Nls.h"

#include <algorithm>

namespace qm
{

QM_FACTORY_CLASS_INFO(TqmAuditDescriptor, TqmBaseCustomDescriptor, TqmCustomDescriptorClassInfo)

namespace
{

bool SameName(std::u16string_view a, std::u16string_view b)
{
    return CompareOrdinal(a, b, true) == 0;
}

// The number an outdated audit table carries after the prefix: the up to 10 characters after it as
// an integer, -1 when they are not one.
int64_t OldTableNumber(std::u16string_view aName)
{
    const std::u16string_view prefix = qmAuditOldTablePrefix;
    if (aName.size() < prefix.size() || !SameName(aName.substr(0, prefix.size()), prefix)) return -1;
    // At most ten characters are taken, so the 64-bit value cannot overflow. "Audit Log Old_12"
    // gives 12, while "Audit Log Old_12b" gives -1 because of the letter.
    const std::u16string_view digits = aName.substr(prefix.size(), 10);
    if (digits.empty()) return -1;
    int64_t value = 0;
    for (char16_t c : digits)
    {
        if (c < u'0' || c > u'9') return -1;
        value = value * 10 + (c - u'0');
    }
    // A number such as 3000000000 has only ten digits but exceeds 32 bits; it counts as no number
    // and does not raise the next one.
    return value > INT32_MAX ? -1 : value;
}

bool SameLocale(const TqmLocaleDescriptor* a, const TqmLocaleDescriptor* b)
{
    return a ? b && a->IsEqual(b) : !b;
}

TqmMainIndicesDescriptor* IndicesOf(TqmBaseTableDescriptor* aTable)
{
    return aTable->IndicesDescriptor();
}

// The field at aField of aTable with aUnits: a new field takes its place, with its extras, and the key
// fields of the table's indexes follow it; anything else that refers to the old field refuses.
void Widen(TqmBaseTableDescriptor* aTable, int32_t aField, int32_t aUnits)
{
    TqmFieldsDescriptor* fields = aTable->FieldsDescriptor();
    TqmFieldDescriptor* old = fields->FieldDescriptor(aField);
    // Name and constraint are copied out first, because the old field is gone after RemoveField
    // and the new one still needs both.
    const std::u16string name = old->Name();
    const std::u16string constraint = old->ConstraintName();
    // The new field goes directly behind the old one under a temporary name, so both exist while
    // the extras and key references are carried over. With aField 5 it starts at 6, the keys are
    // pointed from 5 to 6, and the removal of 5 brings it back to 5.
    TqmFieldDescriptor* widened =
        fields->InsertFieldAt(aField + 1, name + u" (widened)", old->Desc(), old->FieldType(), aUnits,
                              old->DecPl(), old->Required(), old->ClassType());
    widened->SetNoClientAccess(old->NoClientAccess());
    if (old->DefaultValue())
        widened->AddDefaultValue(old->DefaultValue()->ClassType())->Assign(old->DefaultValue());
    if (old->Validations())
        widened->AddValidations(old->Validations()->ClassType())->Assign(old->Validations());
    if (old->LocaleDescriptor())
        widened->AddLocaleDescriptor(old->LocaleDescriptor()->ClassType())->Assign(old->LocaleDescriptor());
    if (TqmMainIndicesDescriptor* indices = IndicesOf(aTable))
        for (int32_t i = 0; i < indices->IndexCount(); ++i)
            if (auto* key = dynamic_cast<TqmCompKeyDescriptor*>(indices->IndexDescriptor(i)->KeyDescriptor()))
                for (int32_t k = 0; k < key->KeyFieldCount(); ++k)
                    if (key->ckdGetKeyField(k)->FieldNumber() == aField)
                        key->ckdGetKeyField(k)->SetFieldNumber(aField + 1);
    // The old field gives up its constraint name before it goes, and the new one takes name and
    // constraint after the removal, so no two fields hold them at once.
    old->SetConstraintName(std::u16string());
    fields->RemoveField(aField);
    widened->ChangeName(name);
    widened->SetConstraintName(constraint);
}

} // namespace

void TqmAuditDescriptor::SetUseAudit(bool aValue)
{
    CheckReadOnly();
    adUseAudit = aValue;
}

void TqmAuditDescriptor::SetIncludeBlobFields(bool aValue)
{
    CheckReadOnly();
    adIncludeBlobFields = aValue;
}

bool TqmAuditDescriptor::FieldsDescriptorContainsAllFields(TqmFieldsDescriptor* aAuditFieldsDescriptor,
                                                           TqmFieldsDescriptor* aOriginalFieldsDescriptor)
{
    // A usable audit table has its own fields on top of the copied ones, so an equal or smaller
    // count cannot match.
    if (aAuditFieldsDescriptor->FieldCount() <= aOriginalFieldsDescriptor->FieldCount()) return false;
    for (int32_t i = 0; i < aOriginalFieldsDescriptor->FieldCount(); ++i)
    {
        TqmFieldDescriptor* a = aAuditFieldsDescriptor->FieldDescriptor(i);
        TqmFieldDescriptor* o = aOriginalFieldsDescriptor->FieldDescriptor(i);
        if (a->Name() != o->Name()) return false;
        // Both types index the compatibility table, so values outside it are turned away first;
        // the unsigned cast catches negative ones too.
        if (unsigned(a->FieldType()) >= unsigned(qmFieldTypeCount) ||
            unsigned(o->FieldType()) >= unsigned(qmFieldTypeCount) ||
            !qmFieldTypeCompatible[a->FieldType()][o->FieldType()])
            return false;
        if (a->Units() != o->Units() || a->DecPl() != o->DecPl() || a->Offset() != o->Offset() ||
            a->Length() != o->Length() || !SameLocale(a->LocaleDescriptor(), o->LocaleDescriptor()))
            return false;
    }
    for (const char16_t* name :
         {qmAuditChangedAtField, qmAuditUpdateTypeField, qmAuditUserIdField, qmAuditCustomDataField})
        if (aAuditFieldsDescriptor->GetFieldFromName(name) < 0) return false;
    return true;
}

void TqmAuditDescriptor::CreateAuditTable(TqmBaseTableDescriptor* aTable, TqmFieldsDescriptor* aOwnFields)
{
    TqmNestedTableDescriptor* audit = aTable->TablesDescriptor()->AddTable(qmAuditTableName);
    TqmFieldsDescriptor* fields = audit->FieldsDescriptor();
    // The copies keep the order of the source fields, because the later comparison matches them by
    // position. They are not required and get no defaults or validations, only their own locale.
    for (int32_t i = 0; i < aOwnFields->FieldCount(); ++i)
    {
        TqmFieldDescriptor* own = aOwnFields->FieldDescriptor(i);
        TqmFieldDescriptor* copy =
            fields->AddField(own->Name(), own->Desc(), own->FieldType(), own->Units(), own->DecPl(), false);
        if (TqmLocaleDescriptor* locale = own->LocaleDescriptor())
            copy->AddLocaleDescriptor(locale->ClassType())->Assign(locale);
    }
    fields->AddField(qmAuditChangedAtField, u"Audit Timestamp", qmtDateTime, 0, 0, false)
        ->AddDefaultValue(TqmCurrentDateTimeDefaultValueDescriptor::StaticClass());
    // The key fields below are given by number: for a source table of 7 fields, numbered 0 to 6,
    // the timestamp is field 7 and the user identification field 8.
    const int32_t changedAt = fields->FieldCount() - 1;
    fields->AddField(qmAuditUserIdField, u"Audit User Identification", qmtWideString, qmAuditTextUnits, 0,
                     false);
    const int32_t userId = fields->FieldCount() - 1;
    fields->AddField(qmAuditCustomDataField, u"Audit Custom Data", qmtWideString, qmAuditTextUnits, 0, false);
    fields->AddField(qmAuditUpdateTypeField, u"Audit Update Type", qmtWideChar, 0, 0, false);

    // Both indexes are created with idAll, since several changes can share one time and one user.
    TqmMainIndicesDescriptor* indices = audit->EnsureIndicesDescriptor();
    auto* byTime = static_cast<TqmCompKeyDescriptor*>(
        indices->AddIndex(u"By Changed At and User ID", 0, idAll, u"", TqmCompKeyDescriptor::StaticClass())
            ->KeyDescriptor());
    byTime->Add(changedAt);
    byTime->Add(userId);
    auto* byUser = static_cast<TqmCompKeyDescriptor*>(
        indices->AddIndex(u"By User ID and Changed At", 0, idAll, u"", TqmCompKeyDescriptor::StaticClass())
            ->KeyDescriptor());
    byUser->Add(userId);
    byUser->Add(changedAt);

    auto* record = static_cast<TqmHeapRecordDescriptor*>(
        audit->AddRecordDescriptor(TqmHeapRecordDescriptor::StaticClass()));
    record->SetRecordEngine(u"Variable");
    record->AddRecordCompressionDescriptor()->SetRecordCompressionEngine(qmDefaultRecordCompressionEngine);

    if (OnChildtableCreated) OnChildtableCreated(qmAuditTableName);
}

void TqmAuditDescriptor::MaintainAuditTable()
{
    auto* table =
        static_cast<TqmBaseTableDescriptor*>(GetParentOfType(TqmBaseTableDescriptor::StaticClass()));
    // The audit table copies the fields of the table it logs.
    TqmFieldsDescriptor* own = table->FieldsDescriptor();
    TqmTablesDescriptor* tables = table->TablesDescriptor();

    // A discarded table is removed before the lookup, so the code below finds none and creates a
    // fresh one.
    bool discard = false;
    if (OnCanDiscardAuditTable) OnCanDiscardAuditTable(discard);
    if (discard && tables->GetTableIndexFromName(qmAuditTableName) >= 0)
        tables->RemoveTable(qmAuditTableName);

    const int32_t existing = tables->GetTableIndexFromName(qmAuditTableName);
    if (existing < 0)
    {
        CreateAuditTable(table, own);
        return;
    }
    TqmNestedTableDescriptor* kept = tables->TableDescriptor(existing);
    TqmFieldsDescriptor* keptFields = kept->FieldsDescriptor();
    if (FieldsDescriptorContainsAllFields(keptFields, own))
    {
        bool widened = false;
        for (const char16_t* name : {qmAuditUserIdField, qmAuditCustomDataField})
        {
            // The comparison has already proved that both text fields exist, so this lookup does
            // not give -1.
            const int32_t field = keptFields->GetFieldFromName(name);
            if (keptFields->FieldDescriptor(field)->Units() < qmAuditTextUnits)
            {
                Widen(kept, field, qmAuditTextUnits);
                widened = true;
            }
        }
        // Widening changes field lengths, so the offsets are recomputed once, after both fields
        // are done.
        if (widened) keptFields->UpdateSetupAndOffsets();
    }
    else
    {
        // Starting from 0, the first rename gives "Audit Log Old_1"; with Old_1 and Old_3 present
        // the next is Old_4. Names without a valid number yield -1 and do not count.
        int64_t highest = 0;
        for (int32_t i = 0; i < tables->TableCount(); ++i)
            highest = std::max(highest, OldTableNumber(tables->TableDescriptor(i)->Name()));
        const std::u16string newName = qmAuditOldTablePrefix + IntToStr(highest + 1);
        // The rename comes before the creation because it frees the name the new table takes.
        // keptFields goes on pointing to the fields of the renamed table.
        tables->RenameTable(qmAuditTableName, newName);
        if (OnChildtableRenamed) OnChildtableRenamed(qmAuditTableName, newName);
        CreateAuditTable(table, own);
    }
    // The kept or renamed table stops validating what it logs.
    keptFields->RemoveValidations();
    // An outdated table may have fewer fields than its source, so the smaller count bounds the
    // loop. In a table that was kept, the audit fields lie past this range and the timestamp keeps
    // its default value.
    const int32_t count = std::min(own->FieldCount(), keptFields->FieldCount());
    for (int32_t i = 0; i < count; ++i)
    {
        keptFields->FieldDescriptor(i)->RemoveDefaultValue();
        keptFields->FieldDescriptor(i)->RemoveValidations();
    }
}

void TqmAuditDescriptor::CheckValid(bool aForBuild)
{
    // Switching the audit off does not remove an audit table that exists; it is merely no longer
    // maintained.
    if (aForBuild && adUseAudit) MaintainAuditTable();
    TqmBaseCustomDescriptor::CheckValid(aForBuild);
}

bool TqmAuditDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = dynamic_cast<const TqmAuditDescriptor*>(aItem);
    return other && TqmBaseCustomDescriptor::IsEqual(aItem) && adUseAudit == other->adUseAudit &&
           adIncludeBlobFields == other->adIncludeBlobFields;
}

void TqmAuditDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseCustomDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(2);
    aWriter.WriteListBegin();
    aWriter.WriteBoolean(adUseAudit);
    aWriter.WriteBoolean(adIncludeBlobFields);
    aWriter.WriteListEnd();
}

void TqmAuditDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseCustomDescriptor::LoadFromReader(aReader);
    const int32_t version = aReader.ReadInteger();
    if (version != 1 && version != 2) throw EqmAuditDescriptorException(qmIncompatibleStreamErrorCode);
    aReader.ReadListBegin();
    adUseAudit = aReader.ReadBoolean();
    // A version 1 body ends after the first flag, so the BLOB flag becomes False for it.
    adIncludeBlobFields = version == 2 ? aReader.ReadBoolean() : false;
    aReader.ReadListEnd();
}

namespace
{

std::vector<TqmClass> RegisteredClasses()
{
    return {TqmAuditDescriptor::StaticClass()};
}

TqmDescriptorClassesUnit gUnit(&RegisteredClasses);

} // namespace

void qmStartDataDictionaryAudit()
{
    gUnit.Start();
}

void qmStopDataDictionaryAudit()
{
    gUnit.Stop();
}

} // namespace qm
