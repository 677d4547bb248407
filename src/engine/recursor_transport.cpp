#include "engine/recursor_transport.hpp"

#include <array>

#include "codec/edns.hpp"
#include "codec/writer.hpp"

namespace dns {
namespace {

Error asBuildError(Error error) {
  return error == Error::OutOfMemory ? Error::OutOfMemory : Error::QueryBuildError;
}

}  // namespace

Result<UpstreamRequest> prepareUpstreamRequest(const IoContext& io, const DnsName& name,
                                               QType qtype) {
  std::array<std::uint8_t, 2> id{};
  io.randomBytes(id);

  auto writer = PacketWriter::init(name, qtype, QClass::in);
  if (!writer) return std::unexpected(asBuildError(writer.error()));
  auto header = writer->getHeader();
  header.data()[0] = id[0];
  header.data()[1] = id[1];

  AddOptOptions opt;
  opt.dnssec_ok = true;
  if (auto added = addOpt(*writer, kUpstreamUdpPayloadSize, opt); !added)
    return std::unexpected(asBuildError(added.error()));
  auto packet = writer->finish();
  if (!packet) return std::unexpected(asBuildError(packet.error()));
  return UpstreamRequest{std::move(*packet), readU16(id.data())};
}

ResolverOptions resolverOptions(const UpstreamEngine& upstream) {
  return ResolverOptions{upstream.timeout_ms, upstream.attempts, upstream.tcp_fallback, upstream.deadline_ms,
                         upstream.observer};
}

Result<QueryResult> queryUpstream(const IoContext& io, const SocketAddress& server,
                                  const DnsName& name, QType qtype,
                                  const UpstreamEngine& upstream) {
  DNS_ASSIGN_OR_RETURN(auto request, prepareUpstreamRequest(io, name, qtype));
  return queryWithPacket(io, server, request.packet, request.query_id, resolverOptions(upstream));
}

Result<QueryResult> queryUpstreamFanout(const IoContext& io, std::span<const SocketAddress> servers,
                                        const DnsName& name, QType qtype,
                                        const UpstreamEngine& upstream) {
  DNS_ASSIGN_OR_RETURN(auto request, prepareUpstreamRequest(io, name, qtype));
  return queryWithPacketFanout(io, servers, request.packet, request.query_id,
                               resolverOptions(upstream));
}

}  // namespace dns
