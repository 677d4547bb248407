// The closed set of named errors of the whole toolkit.
//
// Every fallible function returns std::expected<T, Error>. The names are part of
// the system's vocabulary: logs and replies show them as "error." followed by
// errorName(), or as the bare name.
#pragma once

#include <expected>
#include <string_view>
#include <utility>

namespace dns {

#define DNS_ERROR_LIST(X)                                                        \
  /* everywhere */                                                               \
  X(OutOfMemory)                                                                 \
  X(Unexpected)                                                                  \
  /* codec */                                                                    \
  X(PacketTooShort)                                                              \
  X(InvalidCompressionPointer)                                                   \
  X(CompressionLoop)                                                             \
  X(InvalidLabelType)                                                            \
  X(LabelTooLong)                                                                \
  X(NameTooLong)                                                                 \
  X(TruncatedRecord)                                                             \
  X(RdataLengthMismatch)                                                         \
  X(RdataTooLong)                                                                \
  X(FieldTooLong)                                                                \
  X(LengthMismatch)                                                              \
  X(MalformedEdns)                                                               \
  X(InvalidGatewayType)                                                          \
  X(InvalidRdata)                                                                \
  X(InvalidHeader)                                                               \
  X(InvalidQuestion)                                                             \
  X(BufferTooSmall)                                                              \
  X(Overflow)                                                                    \
  X(Truncated)                                                                   \
  X(MessageTooLarge)                                                             \
  X(QueryBuildError)                                                             \
  /* engine and transport */                                                     \
  X(ServFail)                                                                    \
  X(MaxDepthExceeded)                                                            \
  X(CnameLoop)                                                                   \
  X(DnssecBogus)                                                                 \
  X(NetworkError)                                                                \
  X(Timeout)                                                                     \
  X(ConnectionClosed)                                                            \
  X(StreamTooLong)                                                               \
  X(InvalidAddress)                                                              \
  X(AddressUnavailable)                                                          \
  X(SocketCreateFailed)                                                          \
  X(BindFailed)                                                                  \
  X(ListenFailed)                                                                \
  X(SocketNotListening)                                                          \
  X(AddressInUse)                                                                \
  X(AccessDenied)                                                                \
  X(SystemResources)                                                             \
  X(Canceled)                                                                    \
  X(ReadFailed)                                                                  \
  /* DNSSEC */                                                                   \
  X(InvalidPublicKey)                                                            \
  X(InvalidSignature)                                                            \
  X(InvalidRRSIG)                                                                \
  X(AlgorithmNotSupported)                                                       \
  X(SignatureExpired)                                                            \
  X(SignatureNotYetValid)                                                        \
  X(EmptyRRset)                                                                  \
  X(MixedNames)                                                                  \
  X(MixedTypes)                                                                  \
  X(MixedClasses)                                                                \
  X(NonCanonical)                                                                \
  X(OpenSSLError)                                                                \
  /* daemon start-up and configuration */                                        \
  X(InvalidArgs)                                                                 \
  X(NoListenAddress)                                                             \
  X(UnknownConfigKey)                                                            \
  X(UnknownConfigSection)                                                        \
  X(InvalidListenAddress)                                                        \
  X(InvalidBoolean)                                                              \
  X(InvalidNumber)                                                               \
  X(InvalidLogLevel)                                                             \
  X(InvalidCacheStrategy)                                                        \
  X(InvalidCookieSecretHex)                                                      \
  X(InvalidZoneName)                                                             \
  X(InvalidFormat)                                                               \
  X(ParseError)                                                                  \
  X(ParseFailed)                                                                 \
  X(AlreadyStarted)                                                              \
  /* operations endpoints */                                                     \
  X(PathTooLong)                                                                 \
  X(PathInUse)                                                                   \
  X(PermissionDenied)                                                            \
  /* zone server */                                                              \
  X(InvalidCharacter)                                                            \
  X(InvalidName)                                                                 \
  X(InvalidTtl)                                                                  \
  X(InvalidRecord)                                                               \
  X(InvalidDirective)                                                            \
  X(InvalidZoneData)                                                             \
  X(InvalidZoneFile)                                                             \
  X(UnresolvedScope)                                                             \
  X(UnsupportedVersion)                                                          \
  X(IndexCorrupted)                                                              \
  X(IoError)                                                                     \
  X(RecordNotFound)                                                              \
  X(UnsupportedOperation)                                                        \
  X(ZoneNotFound)                                                                \
  X(FileNotFound)

enum class Error {
#define DNS_ERROR_ENUM(name) name,
  DNS_ERROR_LIST(DNS_ERROR_ENUM)
#undef DNS_ERROR_ENUM
};

// The bare name of an error, e.g. "PacketTooShort".
[[nodiscard]] std::string_view errorName(Error error) noexcept;

// The result of every fallible function: a value or an Error. The class only
// adds [[nodiscard]] to std::expected (libstdc++ 12 does not mark it), so a
// dropped error is a compiler warning wherever such a function is called.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

using VoidResult = Result<void>;

}  // namespace dns

// Evaluates an expression yielding std::expected; on error returns that error
// from the enclosing function, otherwise binds the value to `lhs`.
#define DNS_TRY_CONCAT_INNER(a, b) a##b
#define DNS_TRY_CONCAT(a, b) DNS_TRY_CONCAT_INNER(a, b)
#define DNS_ASSIGN_OR_RETURN(lhs, expr)                                          \
  auto DNS_TRY_CONCAT(dns_try_, __LINE__) = (expr);                             \
  if (!DNS_TRY_CONCAT(dns_try_, __LINE__))                                      \
    return std::unexpected(DNS_TRY_CONCAT(dns_try_, __LINE__).error());         \
  lhs = std::move(*DNS_TRY_CONCAT(dns_try_, __LINE__))

// Same for expressions whose value is not needed (std::expected<void, Error>).
#define DNS_RETURN_IF_ERROR(expr)                                                \
  do {                                                                           \
    if (auto dns_status_ = (expr); !dns_status_)                                 \
      return std::unexpected(dns_status_.error());                              \
  } while (0)
