#pragma once
// The description of one field mapping: which source field goes to which target field, and what a value
// that does not fit the target becomes. Record mappers keep one per mapped field and stream it with
// themselves; the field mapper lookup reads the action to choose between best-fit and checking routines.
//
// Stream form (typed values): Ident class name; String source name; String target name; String action
// name ("dlaFail", "dlaNull" or "dlaBestFit"); then the body: Integer 1; Boolean apply-default. A
// subclass appends its own body after the base's.

#include "foundation/qmllRegisterableEngine.h"
#include "foundation/qmllStreams.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmFieldMapperDescriptorException, EqmBaseRegisterableDescriptorException)

// What a mapping does with a value the target cannot hold. Stored as one byte.
enum TqmDataLossAction : uint8_t
{
    dlaFail,    // the mapping refuses the value (10002); the mapping run reports it
    dlaNull,    // the mapping refuses the value; the run stores the target's default or NULL and goes on
    dlaBestFit, // the mapping stores the nearest value the target holds and succeeds
};

inline constexpr std::array<std::u16string_view, 3> qmDataLossActionNames = {u"dlaFail", u"dlaNull",
                                                                             u"dlaBestFit"};

// What a stored description holds for an action name none of the above: no mapper takes it for best fit.
inline constexpr TqmDataLossAction qmUnknownDataLossAction = TqmDataLossAction(0xFF);

// The action a stream names (letter case ignored); nothing for any other name.
std::optional<TqmDataLossAction> qmDataLossActionFromName(std::u16string_view aName);

class TqmFieldMapperDescriptor;

// Class record of the field mapping family: the virtual constructor.
class TqmFieldMapperDescriptorClassInfo : public TqmClassInfo
{
  public:
    using TCreate = TqmFieldMapperDescriptor* (*)(const std::u16string& aSourceName,
                                                  const std::u16string& aTargetName,
                                                  TqmDataLossAction aDataLossAction);
    TqmFieldMapperDescriptorClassInfo(const char16_t* aName, TqmClass aParent, TCreate aCreate,
                                      TStringList** aFamilyRegistry = nullptr)
        : TqmClassInfo(aName, aParent, aFamilyRegistry), Create(aCreate)
    {
    }
    const TCreate Create;
};

class TqmFieldMapperDescriptor : public TqmBaseRegisterableDescriptor
{
    QM_CLASS(TqmFieldMapperDescriptor)

  public:
    // ApplyDefault starts False.
    TqmFieldMapperDescriptor(const std::u16string& aSourceName, const std::u16string& aTargetName,
                             TqmDataLossAction aDataLossAction);

    // A new descriptor of aClass (a class of this family) through its virtual constructor.
    static TqmFieldMapperDescriptor* CreateInstance(TqmClass aClass, const std::u16string& aSourceName,
                                                    const std::u16string& aTargetName,
                                                    TqmDataLossAction aDataLossAction);
    // Reads a whole descriptor and returns a new one of the class the stream names. An unknown class
    // raises 15499 "%s class is not supported: %s"; an unknown action name or body version raises 15498.
    // A failing body frees the new descriptor.
    static TqmFieldMapperDescriptor* CreateFromReader(TqmReader& aReader);

    // The class name, the names and the action, then the body.
    void WriteToWriter(TqmWriter& aWriter, int32_t aClientVersion);

    const std::u16string& SourceName() const { return bfcdSourceName; }
    void SetSourceName(const std::u16string& aValue) { bfcdSourceName = aValue; }
    const std::u16string& TargetName() const { return bfcdTargetName; }
    // Only the record mapper that files the description under its target name renames it.
    void SetTargetName(const std::u16string& aValue) { bfcdTargetName = aValue; }
    TqmDataLossAction DataLossAction() const { return bfcdDataLossAction; }
    void SetDataLossAction(TqmDataLossAction aValue) { bfcdDataLossAction = aValue; }
    // Whether the mapping run stores the target's default where the source is NULL.
    bool ApplyDefault() const { return bfcdApplyDefault; }
    void SetApplyDefault(bool aValue) { bfcdApplyDefault = aValue; }

    // The body: the version, then the apply-default flag. aClientVersion does not change what the base
    // writes.
    virtual void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion);
    // A version other than 1 raises 15498.
    virtual void LoadFromReader(TqmReader& aReader);

  private:
    std::u16string bfcdSourceName;
    std::u16string bfcdTargetName;
    TqmDataLossAction bfcdDataLossAction;
    bool bfcdApplyDefault = false;
};

// Best fit only for a description that asks for it; no description, or any other action, checks.
inline bool qmIsBestFit(const TqmFieldMapperDescriptor* aMapperDesc)
{
    return aMapperDesc && aMapperDesc->DataLossAction() == dlaBestFit;
}

// The unit's start registers TqmFieldMapperDescriptor in its family; the stop unregisters it.
// Reference-counted.
void qmStartFieldMapperDescriptor();
void qmStopFieldMapperDescriptor();

} // namespace qm
