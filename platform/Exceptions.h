#pragma once
// The platform's exception root and the standard exception classes the engine builds on.
// Messages are UTF-16, like every other platform string.

#include <cstdint>
#include <exception>
#include <string>

namespace qm
{

class Exception : public std::exception
{
  public:
    Exception() = default;
    explicit Exception(std::u16string message) : fMessage(std::move(message)) {}
    ~Exception() override = default;

    const std::u16string& Message() const noexcept { return fMessage; }
    void SetMessage(std::u16string message);
    int HelpContext() const noexcept { return fHelpContext; }
    void SetHelpContext(int value) noexcept { fHelpContext = value; }

    // UTF-8 rendering of the message, for std::exception users (tests, logs).
    const char* what() const noexcept override;

    // Name of the most derived class, as the platform reports it ("EConvertError").
    virtual const char* ClassName() const noexcept { return "Exception"; }

  private:
    std::u16string fMessage;
    mutable std::string fWhat;
    int fHelpContext = 0;
};

#define QM_DECLARE_EXCEPTION(Name, Parent)                                                                   \
    class Name : public Parent                                                                               \
    {                                                                                                        \
      public:                                                                                                \
        using Parent::Parent;                                                                                \
        const char* ClassName() const noexcept override { return #Name; }                                    \
    };

// Silent exception: stops an operation without an error report.
QM_DECLARE_EXCEPTION(EAbort, Exception)
QM_DECLARE_EXCEPTION(EOutOfMemory, Exception)
QM_DECLARE_EXCEPTION(EInvalidPointer, Exception)
QM_DECLARE_EXCEPTION(EInvalidCast, Exception)
QM_DECLARE_EXCEPTION(EConvertError, Exception)
QM_DECLARE_EXCEPTION(EInvalidOperation, Exception)
QM_DECLARE_EXCEPTION(ENotSupported, Exception)
QM_DECLARE_EXCEPTION(EArgumentError, Exception)
// A broken internal assumption (a programming error), raised, never compiled out.
QM_DECLARE_EXCEPTION(EAssertionFailed, Exception)
// Arithmetic.
QM_DECLARE_EXCEPTION(EMathError, Exception)
QM_DECLARE_EXCEPTION(EOverflow, EMathError)
QM_DECLARE_EXCEPTION(EZeroDivide, EMathError)
QM_DECLARE_EXCEPTION(EInvalidOp, EMathError)
QM_DECLARE_EXCEPTION(EIntError, Exception)
QM_DECLARE_EXCEPTION(EIntOverflow, EIntError)
QM_DECLARE_EXCEPTION(EDivByZero, EIntError)
QM_DECLARE_EXCEPTION(ERangeError, EIntError)
// Variants.
QM_DECLARE_EXCEPTION(EVariantError, Exception)
QM_DECLARE_EXCEPTION(EVariantTypeCastError, EVariantError)
QM_DECLARE_EXCEPTION(EVariantOverflowError, EVariantError)
QM_DECLARE_EXCEPTION(EVariantInvalidOpError, EVariantError)
QM_DECLARE_EXCEPTION(EVariantBadVarTypeError, EVariantError)
QM_DECLARE_EXCEPTION(EVariantInvalidArgError, EVariantError)
// Containers and streams.
QM_DECLARE_EXCEPTION(EListError, Exception)
QM_DECLARE_EXCEPTION(EStringListError, Exception)
QM_DECLARE_EXCEPTION(EStreamError, Exception)
QM_DECLARE_EXCEPTION(EReadError, EStreamError)
QM_DECLARE_EXCEPTION(EWriteError, EStreamError)
QM_DECLARE_EXCEPTION(EFilerError, EStreamError)
QM_DECLARE_EXCEPTION(EFCreateError, EStreamError)
QM_DECLARE_EXCEPTION(EFOpenError, EStreamError)
QM_DECLARE_EXCEPTION(EClassNotFound, EFilerError)
// Threads.
QM_DECLARE_EXCEPTION(EThread, Exception)
// Data access (the dataset framework's error root).
QM_DECLARE_EXCEPTION(EDatabaseError, Exception)

// An operating-system call failed; ErrorCode is the errno value (or the engine's mapped code).
class EOSError : public Exception
{
  public:
    EOSError(std::u16string message, uint32_t errorCode)
        : Exception(std::move(message)), fErrorCode(errorCode)
    {
    }
    uint32_t ErrorCode() const noexcept { return fErrorCode; }
    const char* ClassName() const noexcept override { return "EOSError"; }

  private:
    uint32_t fErrorCode;
};

} // namespace qm
