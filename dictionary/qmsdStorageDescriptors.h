/*
 * Describes a table's storage choices as a tree of small objects that can be saved, loaded,
 * checked and compared together. The table creates the record, BLOB, auto-increment and custom
 * members through the factory aliases below, so a class named in a stream can stand in for the
 * base class. Heap-based record and BLOB descriptors hold a heap descriptor, which in turn holds a
 * block heap descriptor. Nested pointers may be null until something is added or loaded, and
 * CheckValid is more than a test, because it supplies missing heap levels.
 */
#pragma once
// The storage sub-engines of a table, by kind: the stream engine (named streams inside the table file),
// the record engine with its optional heap and record compression, the BLOB engine with its optional
// heap, and the auto-increment engine. Each names a registered engine and, where it keeps data, the
// table file and the header section the engine uses. Custom descriptors are the base of the named
// add-on descriptors (referential integrity, full text, audit).

#include "dictionary/qmsdDescriptorClasses.h"
#include "dictionary/qmsdDictionaryItem.h"

#include <cstdint>
#include <string>

namespace qm
{

// The factory aliases come before the class definitions, and these incomplete types are all they
// need as template arguments.
class TqmBaseStreamDescriptor;
class TqmBaseRecordDescriptor;
class TqmBaseHeapDescriptor;
class TqmBaseBlockHeapDescriptor;
class TqmBaseRecordCompressionDescriptor;
class TqmBaseBlobDescriptor;
class TqmBaseAutoIncDescriptor;
class TqmBaseCustomDescriptor;

// Families created by class with a header section: stream, record, BLOB, auto-increment.
using TqmStreamDescriptorClassInfo =
    TqmFactoryClassInfo<TqmBaseStreamDescriptor, TqmPersistent*, const std::string&>;
using TqmRecordDescriptorClassInfo =
    TqmFactoryClassInfo<TqmBaseRecordDescriptor, TqmPersistent*, const std::string&>;
using TqmBlobDescriptorClassInfo =
    TqmFactoryClassInfo<TqmBaseBlobDescriptor, TqmPersistent*, const std::string&>;
using TqmAutoIncDescriptorClassInfo =
    TqmFactoryClassInfo<TqmBaseAutoIncDescriptor, TqmPersistent*, const std::string&>;
// Families created by class with the parent alone.
using TqmHeapDescriptorClassInfo = TqmFactoryClassInfo<TqmBaseHeapDescriptor, TqmPersistent*>;
using TqmBlockHeapDescriptorClassInfo = TqmFactoryClassInfo<TqmBaseBlockHeapDescriptor, TqmPersistent*>;
using TqmRecordCompressionDescriptorClassInfo =
    TqmFactoryClassInfo<TqmBaseRecordCompressionDescriptor, TqmPersistent*>;
// The custom family, created by class with a name.
using TqmCustomDescriptorClassInfo =
    TqmFactoryClassInfo<TqmBaseCustomDescriptor, TqmPersistent*, const std::u16string&>;

// TqmBaseTableDescriptor::AssignOnlyFields gives this engine to the compression descriptor of the
// record descriptor it builds.
inline constexpr char16_t qmDefaultRecordCompressionEngine[] = u"Smart";
inline constexpr char16_t qmCompressTypeEntry[] = u"CompressType";

// Unlike the record, BLOB and auto-increment descriptors this one stores no file number, so it has
// no FileChanged override and nothing to correct when the table's files change.
class TqmBaseStreamDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmBaseStreamDescriptor)

  public:
    TqmBaseStreamDescriptor(TqmPersistent* aParent, const std::string& aHeaderSection);

    const std::u16string& StreamEngine() const { return bsdStreamEngine; }
    // Asks CheckReadOnly.
    void SetStreamEngine(const std::u16string& aValue);
    const std::string& HeaderSection() const { return bsdHeaderSection; }

    // Saving and loading must handle the same items in the same order. A member added to one of
    // the two has to be added to the other, and to IsEqual if it is part of the definition.
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    std::u16string bsdStreamEngine;
    // Comes from the constructor and has a getter but no setter, so it stays the same for the life
    // of the descriptor.
    std::string bsdHeaderSection;
};

// Ties the records to an engine and to one of the table's files. The file is kept as a number and
// not as a pointer, so a change in the file list could leave it meaning another file. FileChanged
// receives the old and new numbers for that reason.
class TqmBaseRecordDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmBaseRecordDescriptor)

  public:
    // Follows the table's files from here on.
    TqmBaseRecordDescriptor(TqmPersistent* aParent, const std::string& aHeaderSection);
    ~TqmBaseRecordDescriptor() override;
    // The constructor starts following the table's files, and that tie has to end before the
    // object goes away, or a later file change would be reported to freed memory.
    void BeforeDestruction() override;

    int32_t FileNumber() const { return brdFileNumber; }
    // Asks CheckReadOnly; a number outside the table's files raises 9999.
    void SetFileNumber(int32_t aValue);
    const std::u16string& RecordEngine() const { return brdRecordEngine; }
    void SetRecordEngine(const std::u16string& aValue);
    const std::string& HeaderSection() const { return brdHeaderSection; }

    void FileChanged(bool aBefore, int32_t aOldFile, int32_t aNewFile) override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    int32_t brdFileNumber = 0;
    std::u16string brdRecordEngine;
    // The table passes "Record" here when it creates the descriptor in AddRecordDescriptor.
    std::string brdHeaderSection;
};

// The record descriptor that AssignOnlyFields builds, with record engine "Variable" and a
// compression descriptor. The two nested parts differ in weight: a missing heap is supplied by
// CheckValid, while compression stays optional.
class TqmHeapRecordDescriptor : public TqmBaseRecordDescriptor
{
    QM_CLASS(TqmHeapRecordDescriptor)

  public:
    using TqmBaseRecordDescriptor::TqmBaseRecordDescriptor;
    ~TqmHeapRecordDescriptor() override;
    void BeforeDestruction() override;

    // Null until a heap is added, loaded or supplied by CheckValid. Do not keep the pointer across
    // AddHeapDescriptor or RemoveHeapDescriptor, since both end the life of the present object.
    TqmBaseHeapDescriptor* HeapDescriptor() const { return hrdHeapDescriptor; }
    TqmBaseRecordCompressionDescriptor* RecordCompressionDescriptor() const
    {
        return hrdRecordCompressionDescriptor;
    }
    // Each asks CheckReadOnly and replaces the present one (nil class: the base class of its kind).
    TqmBaseHeapDescriptor* AddHeapDescriptor(TqmClass aHeapClass = nullptr);
    void RemoveHeapDescriptor();
    TqmBaseRecordCompressionDescriptor*
    AddRecordCompressionDescriptor(TqmClass aRecordCompressionClass = nullptr);
    void RemoveRecordCompressionDescriptor();

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    // Adds a default heap descriptor when there is none.
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    TqmBaseHeapDescriptor* hrdHeapDescriptor = nullptr;
    // May stay null even in a checked descriptor, so callers must test it before use.
    TqmBaseRecordCompressionDescriptor* hrdRecordCompressionDescriptor = nullptr;
};

// The middle level between a heap record or heap BLOB descriptor and the block heap descriptor.
// Each owner has its own instance, so changing the heap engine for records leaves the one for
// BLOBs as it was.
class TqmBaseHeapDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmBaseHeapDescriptor)

  public:
    explicit TqmBaseHeapDescriptor(TqmPersistent* aParent);
    ~TqmBaseHeapDescriptor() override;
    void BeforeDestruction() override;

    const std::u16string& HeapEngine() const { return bhdHeapEngine; }
    // A plain assignment that does not ask CheckReadOnly, so a caller bound by the read-only state
    // has to ask for itself.
    void SetHeapEngine(const std::u16string& aValue) { bhdHeapEngine = aValue; }
    TqmBaseBlockHeapDescriptor* BlockHeapDescriptor() const { return bhdBlockHeapDescriptor; }
    TqmBaseBlockHeapDescriptor* AddBlockHeapDescriptor(TqmClass aBlockHeapClass = nullptr);
    void RemoveBlockHeapDescriptor();

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    // Adds a default block heap descriptor when there is none.
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    std::u16string bhdHeapEngine;
    TqmBaseBlockHeapDescriptor* bhdBlockHeapDescriptor = nullptr;
};

// The innermost heap level. It holds an engine name and no nested descriptor, so it needs no
// destruction code of its own.
class TqmBaseBlockHeapDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmBaseBlockHeapDescriptor)

  public:
    explicit TqmBaseBlockHeapDescriptor(TqmPersistent* aParent);

    const std::u16string& BlockHeapEngine() const { return bbhdBlockHeapEngine; }
    void SetBlockHeapEngine(const std::u16string& aValue) { bbhdBlockHeapEngine = aValue; }

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    std::u16string bbhdBlockHeapEngine;
};

// The engine name is a member here, while the compress type lives among the item's custom strings.
// The setter takes a byte, 0 to 255, but the getter returns int32_t because it converts text.
class TqmBaseRecordCompressionDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmBaseRecordCompressionDescriptor)

  public:
    explicit TqmBaseRecordCompressionDescriptor(TqmPersistent* aParent);

    const std::u16string& RecordCompressionEngine() const { return brcdRecordCompressionEngine; }
    // Asks CheckReadOnly.
    void SetRecordCompressionEngine(const std::u16string& aValue);
    // The custom string "CompressType"; 0 without it (a malformed value raises EConvertError).
    int32_t CompressType();
    // 0 removes the entry; does not ask CheckReadOnly.
    void SetCompressType(uint8_t aValue);

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    std::u16string brcdRecordCompressionEngine;
};

// Has the same three parts as the record descriptor: file number, engine and header section.
// AddBlobDescriptor creates the heap variant when no class is given, so a plain object of this
// class has to be asked for by name.
class TqmBaseBlobDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmBaseBlobDescriptor)

  public:
    TqmBaseBlobDescriptor(TqmPersistent* aParent, const std::string& aHeaderSection);
    ~TqmBaseBlobDescriptor() override;
    void BeforeDestruction() override;

    int32_t FileNumber() const { return bbdFileNumber; }
    void SetFileNumber(int32_t aValue);
    const std::u16string& BlobEngine() const { return bbdBlobEngine; }
    void SetBlobEngine(const std::u16string& aValue);
    const std::string& HeaderSection() const { return bbdHeaderSection; }

    void FileChanged(bool aBefore, int32_t aOldFile, int32_t aNewFile) override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    int32_t bbdFileNumber = 0;
    std::u16string bbdBlobEngine;
    std::string bbdHeaderSection;
};

// The default BLOB descriptor of a table. In contrast to the heap record descriptor it has a heap
// but no compression part.
class TqmHeapBlobDescriptor : public TqmBaseBlobDescriptor
{
    QM_CLASS(TqmHeapBlobDescriptor)

  public:
    using TqmBaseBlobDescriptor::TqmBaseBlobDescriptor;
    ~TqmHeapBlobDescriptor() override;
    void BeforeDestruction() override;

    TqmBaseHeapDescriptor* HeapDescriptor() const { return hbdHeapDescriptor; }
    TqmBaseHeapDescriptor* AddHeapDescriptor(TqmClass aHeapClass = nullptr);
    void RemoveHeapDescriptor();

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    TqmBaseHeapDescriptor* hbdHeapDescriptor = nullptr;
};

// A table gets one of these by default when an auto-increment field turns up and no descriptor is
// there yet. The default carries no start value or step; those need TqmAdvAutoIncDescriptor.
class TqmBaseAutoIncDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmBaseAutoIncDescriptor)

  public:
    TqmBaseAutoIncDescriptor(TqmPersistent* aParent, const std::string& aHeaderSection);
    ~TqmBaseAutoIncDescriptor() override;
    void BeforeDestruction() override;

    int32_t FileNumber() const { return baidFileNumber; }
    void SetFileNumber(int32_t aValue);
    const std::u16string& AutoIncEngine() const { return baidAutoIncEngine; }
    void SetAutoIncEngine(const std::u16string& aValue);
    const std::string& HeaderSection() const { return baidHeaderSection; }

    void FileChanged(bool aBefore, int32_t aOldFile, int32_t aNewFile) override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    int32_t baidFileNumber = 0;
    std::u16string baidAutoIncEngine;
    std::string baidHeaderSection;
};

// Auto-increment values 1 .. 4294967295.
using TqmAutoIncStepRange = uint32_t;

class TqmAdvAutoIncDescriptor : public TqmBaseAutoIncDescriptor
{
    QM_CLASS(TqmAdvAutoIncDescriptor)

  public:
    using TqmBaseAutoIncDescriptor::TqmBaseAutoIncDescriptor;

    TqmAutoIncStepRange InitialValue() const { return aaidInitialValue; }
    // Asks CheckReadOnly.
    void SetInitialValue(TqmAutoIncStepRange aValue);
    TqmAutoIncStepRange Step() const { return aaidStep; }
    void SetStep(TqmAutoIncStepRange aValue);

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    // Both defaults sit at the lower end of the allowed range. The type is a plain uint32_t and
    // can also hold 0, so the lower bound does not come from the type.
    TqmAutoIncStepRange aaidInitialValue = 1;
    TqmAutoIncStepRange aaidStep = 1;
};

// Lives in the table's TqmCustomDescsDescriptor, which looks it up by name and keeps names unique.
// There is no setter for the name, so a name tested on adding cannot later collide through a
// rename. The list writes the name ahead of the body, because the constructor needs it before
// anything can be loaded.
class TqmBaseCustomDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmBaseCustomDescriptor)

  public:
    // The name must be an identifier (10068).
    TqmBaseCustomDescriptor(TqmPersistent* aParent, const std::u16string& aName);

    const std::u16string& Name() const { return bcdName; }

    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    std::u16string bcdName;
};

} // namespace qm
