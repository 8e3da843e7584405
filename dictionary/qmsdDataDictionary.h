#pragma once
// The complete schema of one table: the root of the descriptor tree (files, fields, record layout,
// indexes, locale, storage engines, custom descriptors and nested tables). It hands out the item
// identifiers of its tree, guards every change with its read-only mode, checks itself (upgrading its
// format on a build), and is carried by the versioned "DICT" stream, written for the version of the
// client that reads it. The unit's start registers the descriptor classes a stream can name.

#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllTypes.h"
#include "foundation/qmllUtils.h"

#include <cstdint>
#include <string>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmDataDictionaryException, EqmBaseTableDescriptorException)

class TqmBaseStreamDescriptor;
class TqmFilesDescriptor;
class TStream;

// The client versions below which a stream takes an older form (the engine's own version is
// qmEngineVersion).
inline constexpr int32_t qmClientVersionCurrentLayout = 20000;
inline constexpr int32_t qmClientVersionByteOrderForWideString = 30900;
inline constexpr int32_t qmCurrentDictionaryVersion = 4;

// The signature of a table file's block 0, the four characters in stream order.
using TqmDictionarySignature = uint32_t;
constexpr TqmDictionarySignature qmDictionarySignature(const char (&aText)[5])
{
    return uint32_t(uint8_t(aText[0])) | uint32_t(uint8_t(aText[1])) << 8 |
           uint32_t(uint8_t(aText[2])) << 16 | uint32_t(uint8_t(aText[3])) << 24;
}
inline constexpr TqmDictionarySignature qmDictionarySignatureV1 = qmDictionarySignature("QM!1");
inline constexpr TqmDictionarySignature qmDictionarySignatureV2 = qmDictionarySignature("QM!2");

inline constexpr char16_t qmLocaleFixesSwitch[] = u"Disable30900LocaleFixes";

class TqmDataDictionary : public TqmBaseTableDescriptor
{
    QM_CLASS(TqmDataDictionary)

  public:
    TqmDataDictionary();
    ~TqmDataDictionary() override;
    // The containers, the files descriptor, then the new-dictionary defaults.
    void AfterConstruction() override;
    // Leaves read-only mode, resets, and frees the files descriptor.
    void BeforeDestruction() override;

    int32_t Version() const { return ddVersion; }
    int32_t CurrentID() const { return ddCurrentID; }
    const std::u16string& BaseName() const { return ddBaseName; }
    // The table's name as the dictionary knows it (a renamed table keeps its dictionary).
    void SetBaseName(const std::u16string& aName) { ddBaseName = aName; }
    bool ReadOnly() const { return ddReadOnly; }
    TqmFilesDescriptor* FilesDescriptor() const { return ddFilesDescriptor; }
    TqmBaseStreamDescriptor* StreamDescriptor() const { return ddStreamDescriptor; }
    // WideChar and WideString keys without a locale compare in code-unit order.
    bool UseByteOrderForWideString() const { return ddUseByteOrderForWideString; }
    TqmDictionarySignature HeaderSignature = qmDictionarySignatureV2;
    // The table encryption engine, empty for none.
    std::u16string EncryptionEngine;

    // Every change of any item of the tree is refused from here on (15500); the cache is activated.
    void MakeReadOnly();
    // Asks CheckReadOnly; replaces the stream descriptor by one of the class (nil: the base class).
    TqmBaseStreamDescriptor* AddStreamDescriptor(TqmClass aStreamClass = nullptr);
    void RemoveStreamDescriptor();

    // The "DICT" stream for a client of aClientVersion; the dictionary itself is not changed.
    void WriteToStream(TStream& aStream, int32_t aClientVersion);
    void WriteToWriter(TqmWriter& aWriter, int32_t aClientVersion);
    // Reads a whole dictionary and checks it; on any failure the dictionary holds the new-dictionary
    // defaults again and the error passes on.
    void ReadFromStream(TStream& aStream, const std::u16string& aBaseName);
    void ReadFromReader(TqmReader& aReader);
    // A copy of another dictionary by stream, identifiers and counter included; any other source is
    // an item copy.
    void Assign(TqmPersistent* aSource) override;
    // -1 without a files descriptor.
    int32_t GetFileFromExt(std::u16string_view aFileExt) const;
    // Bytes of a block that data may use; the whole block here.
    virtual uint32_t UsableBlockSize(TqmBlockSize aBlockSize);
    // Increments the identifier counter and returns it.
    int32_t ddNewID() { return ++ddCurrentID; }

    std::u16string btdFullName() const override { return ddBaseName; }
    void btdReset(bool aEmpty) override;
    // The copied structure, the default stream descriptor and data file, and no indexes.
    void AssignOnlyFields(TqmBaseTableDescriptor* aSource) override;
    void CheckReadOnly() override;
    bool IsDataDictionary() const override { return true; }
    int32_t NewItemID() override { return ddNewID(); }
    bool RequiresPackSelf() override;
    bool FindRelatedDescriptorOfType(TqmClass aType, TqmDictionaryItem*& aDescriptor,
                                     TqmDictionaryItem* aFrom) override;
    // A build (aForBuild) first brings the format up to date.
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  protected:
    // The dictionary of an open table names itself after its file and leaves read-only mode around
    // schema changes.
    std::u16string ddBaseName;
    bool ddReadOnly = false;

  private:
    void WriteOldLayout(TqmWriter& aWriter, int32_t aVersion, int32_t aClientVersion);
    void ReadOldLayout(TqmReader& aReader);

    int32_t ddVersion = 3;
    int32_t ddCurrentID = 0;
    TqmFilesDescriptor* ddFilesDescriptor = nullptr;
    TqmBaseStreamDescriptor* ddStreamDescriptor = nullptr;
    bool ddUseByteOrderForWideString = true;
};

// Start and stop of the dictionary units, reference-counted: the first start reads the locale-fixes
// switch, registers every descriptor class of the dictionary in the registry of its family and
// installs the hooks the field, fields, files and validations descriptors call; the last stop undoes
// it. Called from the engine's start-up.
void qmStartDataDictionary();
void qmStopDataDictionary();

} // namespace qm
