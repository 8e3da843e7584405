#pragma once
// The description of a table copy between two layouts with nested tables: a tree with one record
// mapper per table level and one child per nested table present on both sides, built from an old and a
// new table description by name. Restructure, pack, backup and recovery build theirs with it.
//
// Stream form: the base's (class name, Integer 1, name, MapTo, Boolean and record mapper, Integer child
// count and the children), then Integer 1, this class's version.

#include "conversion/qmsdFieldMapperDescriptor.h"
#include "dictionary/qmsdTableMapperDescriptorBase.h"

namespace qm
{

QM_DECLARE_EXCEPTION(EqmTableMapperDescriptorException, EqmBaseTableMapperDescriptorException)

class TqmBaseTableDescriptor;

class TqmTableMapperDescriptor : public TqmBaseTableMapperDescriptor
{
    QM_CLASS(TqmTableMapperDescriptor)

  public:
    TqmTableMapperDescriptor() = default;

    // A new record mapper mapping the two tables' fields by name, and a child (of this class, named
    // after the old nested table) for every nested table present in both, built the same way.
    void MapAllTablesAndFieldsByName(TqmBaseTableDescriptor* aOldTable, TqmBaseTableDescriptor* aNewTable,
                                     TqmDataLossAction aDataLossAction);

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    // A version of this class's part other than 1 raises EqmTableMapperDescriptorException 15498.
    void LoadFromReader(TqmReader& aReader) override;
};

// Start and stop, reference-counted: TqmTableMapperDescriptor in the table mapper family.
void qmStartTableMapperDescriptor();
void qmStopTableMapperDescriptor();

} // namespace qm
