#pragma once
// Index definitions: what the indexes of a dataset's table are, as the framework describes them (name,
// the key fields as a ";"-separated list, the case-insensitive and descending ones among them, the
// options). A dataset with indexes keeps a list of them, rebuilt from its table on Update until it is
// marked stale; a table is created with the definitions a program put into the list.
//
// A family of datasets may keep its own item class with more properties: the list makes its items
// through NewItem.

#include "client/dataset/DbTypes.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

class TDataSet;
class TIndexDefs;

class TIndexDef
{
  public:
    explicit TIndexDef(TIndexDefs* aCollection) : fCollection(aCollection) {}
    virtual ~TIndexDef() = default;
    TIndexDef(const TIndexDef&) = delete;
    TIndexDef& operator=(const TIndexDef&) = delete;

    TIndexDefs* Collection() const { return fCollection; }
    const std::u16string& Name() const { return fName; }
    void SetName(const std::u16string& aValue) { fName = aValue; }
    // The key fields, ";"-separated.
    const std::u16string& Fields() const { return fFields; }
    void SetFields(const std::u16string& aValue) { fFields = aValue; }
    const std::u16string& CaseInsFields() const { return fCaseInsFields; }
    void SetCaseInsFields(const std::u16string& aValue) { fCaseInsFields = aValue; }
    const std::u16string& DescFields() const { return fDescFields; }
    void SetDescFields(const std::u16string& aValue) { fDescFields = aValue; }
    const std::u16string& Expression() const { return fExpression; }
    void SetExpression(const std::u16string& aValue) { fExpression = aValue; }
    TIndexOptions Options() const { return fOptions; }
    void SetOptions(TIndexOptions aValue) { fOptions = aValue; }
    int Index() const;
    // Every property of aSource (an item of the same class copies its own as well).
    virtual void Assign(const TIndexDef& aSource);

  private:
    TIndexDefs* fCollection;
    std::u16string fName;
    std::u16string fFields;
    std::u16string fCaseInsFields;
    std::u16string fDescFields;
    std::u16string fExpression;
    TIndexOptions fOptions;
};

class TIndexDefs
{
  public:
    explicit TIndexDefs(TDataSet* aDataSet) : fDataSet(aDataSet) {}
    virtual ~TIndexDefs() = default;
    TIndexDefs(const TIndexDefs&) = delete;
    TIndexDefs& operator=(const TIndexDefs&) = delete;

    TDataSet* DataSet() const { return fDataSet; }
    int Count() const { return int(fItems.size()); }
    TIndexDef* Items(int aIndex) const { return fItems.at(size_t(aIndex)).get(); }
    TIndexDef* AddIndexDef();
    TIndexDef* Add(const std::u16string& aName, const std::u16string& aFields, TIndexOptions aOptions);
    void Clear() { fItems.clear(); }
    void Assign(const TIndexDefs& aSource);
    // Letter case ignored; -1 when none.
    int IndexOf(std::u16string_view aName) const;
    // SIndexNotFound naming the dataset when none.
    TIndexDef* Find(std::u16string_view aName) const;
    // After an Update: the first ascending, non-expression index whose fields are aFields, else the
    // first whose fields begin with them; with aCaseInsensitive only case-insensitive indexes. Nil
    // when none.
    TIndexDef* GetIndexForFields(std::u16string_view aFields, bool aCaseInsensitive);
    // GetIndexForFields (case kept), or SNoIndexForFields naming the dataset.
    TIndexDef* FindIndexForFields(std::u16string_view aFields);
    // The dataset rebuilds the definitions unless they are up to date (Updated), and marks them so.
    void Update();
    bool Updated() const { return fUpdated; }
    void SetUpdated(bool aValue) { fUpdated = aValue; }

  protected:
    // An item of the family's class.
    virtual std::unique_ptr<TIndexDef> NewItem() { return std::make_unique<TIndexDef>(this); }

  private:
    TDataSet* fDataSet;
    std::vector<std::unique_ptr<TIndexDef>> fItems;
    bool fUpdated = false;
};

} // namespace qm
