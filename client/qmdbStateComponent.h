#pragma once
// The base of the client's engine components (session, database, transaction context, cursor): a
// state component whose raise family raises the client error, EqmDatabaseError naming the component,
// in place of the component framework's exceptions. Every "Ex" operation of the client components
// answers the engine's result code; its twin without "Ex" passes the code to CheckResult.

#include "client/qmdbBase.h"
#include "foundation/qmllComponent.h"

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace qm
{

// The exception class a family of client components raises: throws the error as that class.
struct TqmDatabaseErrorClass
{
    void (*Raise)(EqmDatabaseError&& aError);
};

class TqmDataAccessStateComponent : public TqmStateComponent
{
    QM_CLASS(TqmDataAccessStateComponent)

  public:
    using TqmStateComponent::TqmStateComponent;

    // EqmDatabaseError here.
    virtual const TqmDatabaseErrorClass& ExceptionClass() const;

    // The client's names of the raise family (a resource string is a constant text here).
    void CheckResult(uint32_t aErrorCode) { CheckComponentError(aErrorCode); }
    [[noreturn]] void RaiseCode(uint32_t aErrorCode) { RaiseComponentError(int64_t(aErrorCode)); }
    [[noreturn]] void RaiseMsg(std::u16string_view aMsg) { RaiseComponentError(aMsg); }
    [[noreturn]] void RaiseMsgFmt(std::u16string_view aMsg, std::initializer_list<FormatArg> aArgs)
    {
        RaiseComponentError(aMsg, aArgs);
    }
    [[noreturn]] void RaiseRes(std::u16string_view aMsgRes) { RaiseComponentError(aMsgRes); }
    [[noreturn]] void RaiseResFmt(std::u16string_view aMsgRes, std::initializer_list<FormatArg> aArgs)
    {
        RaiseComponentError(aMsgRes, aArgs);
    }
    [[noreturn]] void RaiseCodeRes(uint32_t aErrorCode, std::u16string_view aMsgRes)
    {
        RaiseComponentError(int64_t(aErrorCode), aMsgRes);
    }
    [[noreturn]] void RaiseCodeResFmt(uint32_t aErrorCode, std::u16string_view aMsgRes,
                                      std::initializer_list<FormatArg> aArgs)
    {
        RaiseComponentError(int64_t(aErrorCode), aMsgRes, aArgs);
    }
    // Not part of the overridable family.
    [[noreturn]] void RaiseCodeMsg(uint32_t aErrorCode, std::u16string_view aAltMsg);

  protected:
    void DoRaiseComponentError(int64_t aErrorCode) override;
    void DoRaiseComponentError(std::u16string_view aMsg) override;
    void DoRaiseComponentError(std::u16string_view aMsg, std::initializer_list<FormatArg> aArgs) override;
    void DoRaiseComponentError(int64_t aErrorCode, std::u16string_view aAltMsg) override;
    void DoRaiseComponentError(int64_t aErrorCode, std::u16string_view aAltMsg,
                               std::initializer_list<FormatArg> aArgs) override;
};

} // namespace qm
