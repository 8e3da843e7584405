#pragma once
// Field definitions: what the cursor of a dataset offers, column by column (name, type, size,
// precision, attributes, column number). A dataset without persistent fields creates its fields from
// them when it opens; persistent fields are checked against them.

#include "client/dataset/DbTypes.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

class TComponent;
class TDataSet;
class TField;
class TFieldDefs;

class TFieldDef
{
  public:
    TFieldDef(TFieldDefs* aOwner, const std::u16string& aName, TFieldType aDataType, int aSize,
              bool aRequired, int aFieldNo);
    virtual ~TFieldDef() = default;
    TFieldDef(const TFieldDef&) = delete;
    TFieldDef& operator=(const TFieldDef&) = delete;

    TFieldDefs* Collection() const { return fOwner; }
    const std::u16string& Name() const { return fName; }
    void SetName(const std::u16string& aValue) { fName = aValue; }
    TFieldType DataType() const { return fDataType; }
    void SetDataType(TFieldType aValue) { fDataType = aValue; }
    int Size() const { return fSize; }
    void SetSize(int aValue) { fSize = aValue; }
    int Precision() const { return fPrecision; }
    void SetPrecision(int aValue) { fPrecision = aValue; }
    int FieldNo() const { return fFieldNo; }
    void SetFieldNo(int aValue) { fFieldNo = aValue; }
    TFieldAttributes Attributes() const { return fAttributes; }
    void SetAttributes(TFieldAttributes aValue) { fAttributes = aValue; }
    // faRequired among the attributes.
    bool Required() const { return fAttributes.Contains(faRequired); }
    void SetRequired(bool aValue);
    // The column is computed by the cursor; its field is fkInternalCalc.
    bool InternalCalcField() const { return fInternalCalcField; }
    void SetInternalCalcField(bool aValue) { fInternalCalcField = aValue; }
    int Index() const;

    // A field of the dataset's class for the type, named, sized and flagged after this definition
    // and joined to the dataset; aOwner owns it. An unknown type raises SFieldAccessError.
    TField* CreateField(TComponent* aOwner);

  private:
    TFieldDefs* fOwner;
    std::u16string fName;
    TFieldType fDataType;
    int fSize;
    int fPrecision = 0;
    int fFieldNo;
    TFieldAttributes fAttributes;
    bool fInternalCalcField = false;
};

class TFieldDefs
{
  public:
    explicit TFieldDefs(TDataSet* aDataSet) : fDataSet(aDataSet) {}
    TFieldDefs(const TFieldDefs&) = delete;
    TFieldDefs& operator=(const TFieldDefs&) = delete;

    TDataSet* DataSet() const { return fDataSet; }
    int Count() const { return int(fItems.size()); }
    TFieldDef* Items(int aIndex) const { return fItems.at(size_t(aIndex)).get(); }
    // The column number is the position from 1.
    TFieldDef* Add(const std::u16string& aName, TFieldType aDataType, int aSize = 0, bool aRequired = false);
    TFieldDef* AddFieldDef();
    void Clear();
    // Letter case ignored; -1 when none.
    int IndexOf(std::u16string_view aName) const;
    // SFieldNotFound when none.
    TFieldDef* Find(std::u16string_view aName) const;
    // The definitions are read from the dataset unless they are up to date.
    void Update();
    bool Updated() const { return fUpdated; }
    void SetUpdated(bool aValue) { fUpdated = aValue; }
    void BeginUpdate() { ++fUpdateCount; }
    void EndUpdate() { --fUpdateCount; }

  private:
    friend class TFieldDef;

    TDataSet* fDataSet;
    std::vector<std::unique_ptr<TFieldDef>> fItems;
    bool fUpdated = false;
    int fUpdateCount = 0;
};

} // namespace qm
