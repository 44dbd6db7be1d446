/* Zelvaro Framework: fiscal documents for Paraguayan point-of-sale and
 * invoicing programs. Texts are 8-bit, NUL-terminated; a returned text
 * belongs to the library and stays valid until the next call of the same
 * function family. The caller never frees it. */
#ifndef ZELVAROFRAMEWORK_H
#define ZELVAROFRAMEWORK_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZFW_API __attribute__((visibility("default")))
#else
#define ZFW_API
#endif

ZFW_API const char* ZelvaroFramework_Emitir(const char* jsonEntrada, const char* jsonParametros);
ZFW_API int ZelvaroFramework_ImprimirDE(const char* xmlEntrada);
ZFW_API int ZelvaroFramework_EnviarDocumentosPendientes(void);
ZFW_API const char* ZelvaroFramework_EnviarDocumentosPendientesCantidad(int cantidad);
ZFW_API const char* ZelvaroFramework_InformePendientes(void);
ZFW_API const char* ZelvaroFramework_Alertas(void);
ZFW_API int ZelvaroFramework_ConfigurarZelvaro(const char* RUC, const char* codIntegracion,
                                               const char* claveAcceso, const char* clavePartner);
ZFW_API int ZelvaroFramework_AmbienteEmision(int ambiente);
ZFW_API int ZelvaroFramework_Configurar(const char* parametro, const char* valor);
ZFW_API int ZelvaroFramework_ConfigurarDirectorio(const char* diretorio);
ZFW_API int ZelvaroFramework_Version(void);
ZFW_API int ZelvaroFramework_Servico(void);

#ifdef __cplusplus
}
#endif

#endif
