// Host names of the issuing service and of its authentication endpoint.
// Every address built from them can be replaced by its own setting.
#pragma once

namespace zelvaro {

inline constexpr const char* HOST_PRODUCAO = "ws.zelvaro.com.py";
inline constexpr const char* HOST_TESTE = "wstest.zelvaro.com.py";
inline constexpr const char* HOST_AUTENTICACAO_PRODUCAO = "auth.zelvaro.com.py";
inline constexpr const char* HOST_AUTENTICACAO_TESTE = "authtest.zelvaro.com.py";

}  // namespace zelvaro
