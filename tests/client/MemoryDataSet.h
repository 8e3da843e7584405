#pragma once
// A dataset over record images held in memory, for the framework and mapping tests: a table's fields
// descriptor lays out the images, the field-type mapping copies values between the images and the
// framework's field buffers, BLOBs live in a map, and a filter text or a Locate goes through the
// engine's expression-filter evaluator. Every hook it passes through is written to a log, so tests can
// check the order of the framework's steps.
//
// Record buffer: record image, 8-byte row id (the bookmark), calculated-field region, 1 flag byte.

#include "client/dataset/DataSet.h"
#include "client/dataset/DataSource.h"
#include "client/qmdbConversion.h"
#include "dictionary/qmsdDataDictionary.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qm::test
{

// Components and engine objects of a test, freed through their two-phase release.
struct TFreeComponent
{
    void operator()(TComponent* aComponent) const { qmFree(aComponent); }
};
template <class T> using TOwned = std::unique_ptr<T, TFreeComponent>;

// Starts the dictionary units for each test.
class DictionaryUnitsTest : public ::testing::Test
{
  protected:
    void SetUp() override { qmStartDataDictionary(); }
    void TearDown() override { qmStopDataDictionary(); }
};

struct TFreeDictionary
{
    void operator()(TqmDataDictionary* aDictionary) const { qmFree(aDictionary); }
};
using TDictionaryPtr = std::unique_ptr<TqmDataDictionary, TFreeDictionary>;

class TMemoryDataSet : public TDataSet
{
  public:
    struct TRow
    {
        int64_t Id;
        std::vector<uint8_t> Image;
    };

    // The table's layout: fields are added to Dictionary before the dataset opens.
    explicit TMemoryDataSet(TComponent* aOwner = nullptr);
    ~TMemoryDataSet() override;

    TqmFieldsDescriptor& FieldsDescriptor() const { return *Dictionary->FieldsDescriptor(); }
    // A fresh record image with every field null.
    std::vector<uint8_t> NewImage() const;
    // Appends a row from values by field name (Null: the field stays null).
    void AddRow(const std::vector<std::pair<std::u16string, Variant>>& aValues);
    // A field's value in a stored row.
    Variant RowValue(size_t aRow, std::u16string_view aField) const;

    bool Locate(const std::u16string& aKeyFields, const Variant& aKeyValues,
                TLocateOptions aOptions) override;
    TStream* CreateBlobStream(TField* aField, TBlobStreamMode aMode) override;
    bool GetFieldData(TField* aField, void* aBuffer) override;
    using TDataSet::GetFieldData;
    void SetFieldData(TField* aField, const void* aBuffer) override;
    using TDataSet::SetFieldData;
    void SetFiltered(bool aValue) override;
    int CompareBookmarks(const TBookmark& aBookmark1, const TBookmark& aBookmark2) override;
    bool BookmarkValid(const TBookmark& aBookmark) override;

    TDictionaryPtr Dictionary;
    std::vector<TRow> Rows;
    std::map<int64_t, std::vector<uint8_t>> Blobs;
    // The framework steps and events in the order they ran.
    std::vector<std::string> Log;
    // Refuses every post with this error while set.
    bool FailPost = false;
    bool ReadOnlyData = false;

  protected:
    TRecordBuffer AllocRecordBuffer() override;
    void FreeRecordBuffer(TRecordBuffer& aBuffer) override;
    TGetResult GetRecord(TRecordBuffer aBuffer, TGetMode aGetMode, bool aDoCheck) override;
    void InternalOpen() override;
    void InternalClose() override;
    bool IsCursorOpen() const override { return fOpen; }
    void InternalInitFieldDefs() override;
    void InternalFirst() override { fPosition = -1; }
    void InternalLast() override { fPosition = int64_t(Rows.size()); }
    void InternalInitRecord(TRecordBuffer aBuffer) override;
    void InternalAddRecord(TRecordBuffer aBuffer, bool aAppend) override;
    void InternalDelete() override;
    void InternalPost() override;
    // Keeps the record as it was for the old-value state.
    void InternalEdit() override;
    void InternalCancel() override;
    void InternalGotoBookmark(const TBookmark& aBookmark) override;
    void InternalSetToRecord(TRecordBuffer aBuffer) override;
    TBookmarkFlag GetBookmarkFlag(TRecordBuffer aBuffer) override;
    void SetBookmarkFlag(TRecordBuffer aBuffer, TBookmarkFlag aValue) override;
    void GetBookmarkData(TRecordBuffer aBuffer, TBookmark& aData) override;
    void SetBookmarkData(TRecordBuffer aBuffer, const TBookmark& aData) override;
    void ClearCalcFields(TRecordBuffer aBuffer) override;
    bool GetCanModify() const override { return !ReadOnlyData; }
    int GetRecordCount() override { return int(Rows.size()); }
    bool FindRecord(bool aRestart, bool aGoForward) override;
    void SetFilterTextValue(const std::u16string& aValue) override;

    void DoBeforeOpen() override
    {
        Step("BeforeOpen", [this] { TDataSet::DoBeforeOpen(); });
    }
    void DoAfterOpen() override
    {
        Step("AfterOpen", [this] { TDataSet::DoAfterOpen(); });
    }
    void DoBeforeClose() override
    {
        Step("BeforeClose", [this] { TDataSet::DoBeforeClose(); });
    }
    void DoAfterClose() override
    {
        Step("AfterClose", [this] { TDataSet::DoAfterClose(); });
    }
    void DoBeforeInsert() override
    {
        Step("BeforeInsert", [this] { TDataSet::DoBeforeInsert(); });
    }
    void DoAfterInsert() override
    {
        Step("AfterInsert", [this] { TDataSet::DoAfterInsert(); });
    }
    void DoBeforeEdit() override
    {
        Step("BeforeEdit", [this] { TDataSet::DoBeforeEdit(); });
    }
    void DoAfterEdit() override
    {
        Step("AfterEdit", [this] { TDataSet::DoAfterEdit(); });
    }
    void DoBeforePost() override
    {
        Step("BeforePost", [this] { TDataSet::DoBeforePost(); });
    }
    void DoAfterPost() override
    {
        Step("AfterPost", [this] { TDataSet::DoAfterPost(); });
    }
    void DoBeforeCancel() override
    {
        Step("BeforeCancel", [this] { TDataSet::DoBeforeCancel(); });
    }
    void DoAfterCancel() override
    {
        Step("AfterCancel", [this] { TDataSet::DoAfterCancel(); });
    }
    void DoBeforeDelete() override
    {
        Step("BeforeDelete", [this] { TDataSet::DoBeforeDelete(); });
    }
    void DoAfterDelete() override
    {
        Step("AfterDelete", [this] { TDataSet::DoAfterDelete(); });
    }
    void DoBeforeScroll() override
    {
        Step("BeforeScroll", [this] { TDataSet::DoBeforeScroll(); });
    }
    void DoAfterScroll() override
    {
        Step("AfterScroll", [this] { TDataSet::DoAfterScroll(); });
    }
    void DoOnNewRecord() override
    {
        Step("NewRecord", [this] { TDataSet::DoOnNewRecord(); });
    }

  private:
    friend class TMemoryBlobStream;

    template <class F> void Step(const char* aName, F aInherited)
    {
        Log.push_back(aName);
        aInherited();
    }
    // The buffer field data is read from and written to in the current state.
    TRecordBuffer StateBuffer() const;
    int64_t RowIdOf(TRecordBuffer aBuffer) const;
    void SetRowId(TRecordBuffer aBuffer, int64_t aId) const;
    uint8_t* CalcSlot(TRecordBuffer aBuffer, const TField& aField) const;
    int64_t FindRow(int64_t aId) const;
    // The filter text and OnFilterRecord; Accepts asks them only while Filtered is set.
    bool MatchesFilter(const std::vector<uint8_t>& aImage);
    bool Accepts(const std::vector<uint8_t>& aImage) { return !Filtered() || MatchesFilter(aImage); }
    bool Matches(const std::vector<uint8_t>& aExpr, const std::vector<uint8_t>& aImage) const;

    bool fOpen = false;
    int64_t fPosition = -1;
    int64_t fNextId = 1;
    int64_t fNextBlob = 1;
    int fRecordLength = 0;
    int fRecordBufferSize = 0;
    std::vector<TqmVclMapperMethod> fToVcl;
    std::vector<TqmVclMapperMethod> fToQumra;
    std::vector<std::unique_ptr<TqmBaseVclFieldMapper, void (*)(TqmBaseVclFieldMapper*)>> fMappers;
    std::vector<uint8_t> fFilterExpr;
    const uint8_t* fRecordToFilter = nullptr;
    std::vector<uint8_t> fOldValues;
};

// A data link that writes what it is told to a log.
class TLoggingDataLink : public TDataLink
{
  public:
    std::vector<std::string> Log;

  protected:
    void ActiveChanged() override { Log.push_back(Active() ? "Active" : "Inactive"); }
    void DataSetChanged() override { Log.push_back("DataSetChanged"); }
    void DataSetScrolled(int aDistance) override { Log.push_back("Scrolled " + std::to_string(aDistance)); }
    void EditingChanged() override { Log.push_back(Editing() ? "Editing" : "NotEditing"); }
    void RecordChanged(TField* aField) override
    {
        Log.push_back(aField ? "RecordChanged " +
                                   std::string(aField->FieldName().begin(), aField->FieldName().end())
                             : "RecordChanged");
    }
    void UpdateData() override { Log.push_back("UpdateData"); }
    void CheckBrowseMode() override { Log.push_back("CheckBrowseMode"); }
};

} // namespace qm::test
