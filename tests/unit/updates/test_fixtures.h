#pragma once

#include <openssl/evp.h>

#include <string>

namespace kelvaro::update_fixtures {

// A TEST key pair made with the minisign tool for these fixtures only; its
// secret half was never kept. It signs nothing but kData.
inline constexpr const char* kTestPublicKeyFile =
    "untrusted comment: minisign public key FA9C527798A83EDF\n"
    "RWTfPqiYd1Kc+mIu/yjMaw25j9jxOSqqu3KWS+h+XQq6BjqzGgYEkf33\n";
inline constexpr const char* kData = "kelvaro test package bytes\n";
inline constexpr const char* kPrehashedSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUTfPqiYd1Kc+m+hF+4Dt55o12liKj5P5LVtL4h02Ou+iBCY0cYzbzZtKVUgDKjMbnyVBsFBqLgy8kHXn+3MWBxHxe/6jgk3nAY=\n"
    "trusted comment: test fixture\n"
    "c3jI4yG18YBYnMSh2RCpT4+iU7Jz2SN/b/Vhp2z9Zw9bodm9UAUraUosmTK37boWgWCplWh8ZpJ7EB6mlp6NCQ==\n";
inline constexpr const char* kLegacySignature =
    "untrusted comment: signature from minisign secret key\n"
    "RWTfPqiYd1Kc+g95fd8QJaL51g1rcsZct1iWOf5aHoEle2IdY7rihdx6ETaV6jbasHyCFERm/f2GkhW/S5G70swaOjN5y/m+GA4=\n"
    "trusted comment: test fixture\n"
    "2OZnxXEmG/+u0qgvFOcSId35rLE8+no07d80xHhHnO0tf2EEvuD69zIc80pUwLh+xs52UKtvKttkcqSXMd7PBw==\n";

// Another TEST key pair, whose signatures of kData carry the trusted comment
// a release is published with; its secret half was not kept either.
inline constexpr const char* kReleaseKeyFile =
    "untrusted comment: minisign public key A35558F92AFC5084\n"
    "RWSEUPwq+VhVo+D2lYAvrcOOBbUbQpx0+ek19klVtPyYlaZd1l87vKxm\n";
// A signature file of kData by that key (its signature line is the same
// whatever the comment) with a trusted comment and the comment's signature.
inline std::string release_signature(const char* comment, const char* comment_signature) {
  return std::string("untrusted comment: signature\n") +
         "RUSEUPwq+VhVo1DIIKnV3k2EYxxpS1DjZYNxu1JkkfsO0CxnBkUkO+GdLUr3IFKKMJIHG1Gae1VtHVDhXf/NG8yRQoX6zd0sDwc=\n"
         "trusted comment: " + comment + "\n" + comment_signature + "\n";
}
// kData signed as release 0.1.3 for linux-x86_64.
inline const std::string kRelease013Signature = release_signature(
    "kelvaro 0.1.3 linux-x86_64", "JrT134OK+kQoqvgG8WU5/kYSwsvbLiMAgVZobYc2avzdkfB7FejruvbIzOwsTDIq2EzroXMkTUcSrGTV+hjKCQ==");
// The same bytes signed as release 0.1.1, and as 0.1.3 for linux-aarch64.
inline const std::string kRelease011Signature = release_signature(
    "kelvaro 0.1.1 linux-x86_64", "WVH7yPDQkguDf1K/RoPTv2wcL7sdYVskGJKaP4ttzolLL4//h/5uNGJzCLu7YBSa3YSr5wCtabNzLtlcUQGYCA==");
inline const std::string kReleaseArmSignature = release_signature(
    "kelvaro 0.1.3 linux-aarch64", "FtdvkgTnrr6Mgv2UUpnihuQMW7vRMhUTaYqCmapr1h1ghxbLTu5Ykj/Ks22U39ujZFWCe5ENoy9IAKz+7hqeCg==");

inline std::string base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace kelvaro::update_fixtures
