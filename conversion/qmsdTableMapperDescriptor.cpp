/*
 * Builds a tree of table mappings by matching names, and streams it. Each level gets one record
 * mapper for the table's own fields and one child for each nested table whose name occurs on both
 * sides; the child then does the same for its pair of tables.
 */
#include "conversion/qmsdTableMapperDescriptor.h"

#include "conversion/qmsdRecordMapperDescriptor.h"
#include "dictionary/qmsdDescriptorClasses.h"
#include "dictionary/qmsdTableDescriptor.h"

namespace qm
{

namespace
{

std::vector<TqmClass> RegisteredClasses()
{
    return {TqmTableMapperDescriptor::StaticClass()};
}

TqmDescriptorClassesUnit gUnit(&RegisteredClasses);

// The nested tables of a table, sorted by name.
void NestedTablesOf(TqmBaseTableDescriptor* aTable, TStringList& aNames)
{
    // A table without a tables descriptor leaves the list empty, so the walk over common names
    // ends at once and no child is added.
    if (TqmTablesDescriptor* tables = aTable->TablesDescriptor()) tables->GetTables(aNames);
}

TqmBaseTableDescriptor* NestedTable(const TStringList& aNames, int aIndex)
{
    return static_cast<TqmNestedTableDescriptor*>(aNames.GetObject(aIndex));
}

} // namespace

QM_TABLE_MAPPER_DESCRIPTOR_CLASS_INFO(TqmTableMapperDescriptor, TqmBaseTableMapperDescriptor)

void TqmTableMapperDescriptor::MapAllTablesAndFieldsByName(TqmBaseTableDescriptor* aOldTable,
                                                           TqmBaseTableDescriptor* aNewTable,
                                                           TqmDataLossAction aDataLossAction)
{
    auto* recordMapper =
        static_cast<TqmRecordMapperDescriptor*>(AddRecordMapper(TqmRecordMapperDescriptor::StaticClass()));
    recordMapper->MapAllFieldsByName(aOldTable->FieldsDescriptor(), aNewTable->FieldsDescriptor(),
                                     aDataLossAction);
    TStringList oldNames(dupAccept, true, false), newNames(dupAccept, true, false);
    NestedTablesOf(aOldTable, oldNames);
    NestedTablesOf(aNewTable, newNames);
    qmForEachCommonName(oldNames, newNames,
                        [&](int aOld, int aNew)
                        {
                            // The child is filed under the old table's name, while its content
                            // comes from both tables. The recursion ends at a pair with no nested
                            // table name in common.
                            auto* child = static_cast<TqmTableMapperDescriptor*>(
                                AddTable(oldNames.Get(aOld), StaticClass()));
                            child->MapAllTablesAndFieldsByName(NestedTable(oldNames, aOld),
                                                               NestedTable(newNames, aNew), aDataLossAction);
                        });
}

void TqmTableMapperDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseTableMapperDescriptor::SaveToWriter(aWriter, aClientVersion);
    // This class's own version, written after the base's part. LoadFromReader reads in the same
    // order and accepts only 1, so the base's part is already loaded when another version raises.
    aWriter.WriteInteger(1);
}

void TqmTableMapperDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseTableMapperDescriptor::LoadFromReader(aReader);
    qmReadBodyVersion<EqmTableMapperDescriptorException>(aReader, 1, 1);
}

void qmStartTableMapperDescriptor()
{
    gUnit.Start();
}

void qmStopTableMapperDescriptor()
{
    gUnit.Stop();
}

} // namespace qm
