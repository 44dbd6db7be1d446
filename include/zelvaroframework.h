/* Zelvaro Framework: Paraguayan electronic fiscal documents (SIFEN DE) for
 * point-of-sale and invoicing programs.
 *
 * Texts: every text given to or returned by these functions is UTF-8,
 * NUL-terminated. Where a function takes a document, it takes either the
 * JSON text itself or the path of a file holding it (a text without "{" or
 * "[" is read as a path).
 *
 * Returned texts belong to the library; the caller never frees them. Each
 * calling thread has its own answers: a returned text stays valid until the
 * same thread calls a function of the same family again:
 *   family A: ZelvaroFramework_Emitir and
 *             ZelvaroFramework_EnviarDocumentosPendientesCantidad;
 *   family B: ZelvaroFramework_InformePendientes;
 *   family C: ZelvaroFramework_Alertas.
 * Copy a text the program keeps longer.
 *
 * Start: every function but ZelvaroFramework_Version and
 * ZelvaroFramework_Servico first starts the library once per process: base
 * folder (the one given to ZelvaroFramework_ConfigurarDirectorio, kept for
 * later processes; else ~/ZelvaroFWPY), its settings file
 * "zelvaroframework.cfg", the log, the pending documents, the printers and a
 * background worker that sends pending documents again. The library stops
 * its threads at process exit and is never unloaded.
 *
 * Printing: when a printer is configured (setting IMPRESORA_CONFIGURACION),
 * ZelvaroFramework_Emitir prints each receipt the service returns and writes
 * its PDF copy under "<base>/recibos". Printing runs on the printers' own
 * threads, so ZelvaroFramework_Emitir returns before the paper is out: to
 * wait for the receipts, call ZelvaroFramework_Servico every 100 ms or so
 * until it returns 0 before the program exits. Receipts still queued at
 * exit get a short, bounded wait; what is not printed by then is logged
 * and alerted, never dropped silently. */
#ifndef ZELVAROFRAMEWORK_H
#define ZELVAROFRAMEWORK_H

/* The value ZelvaroFramework_Version returns (version 01.02.09). */
#define ZELVAROFRAMEWORK_VERSION 10209

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZFW_API __attribute__((visibility("default")))
#else
#define ZFW_API
#endif

/* Issues one document (an "EnvioPY" JSON, or another kind the service
 * knows) with optional parameters (JSON, or NULL/""), sends it to the
 * service and prints its receipt when a printer is configured.
 * Returns (family A) the JSON answer:
 *   {"Encabezado": {"CodMensaje" : "100", "DescMensaje" : "..."},
 *    "ListadoDocumentos": [receipt, ...]}
 * with each receipt's "RetornosZelvaro" codes (100 approved, 108 issued in
 * contingency and kept pending, a validation code when refused);
 * "CodMensaje" "999" when the batch failed; or {"Mensaje": "..."} when the
 * input was refused before anything was sent (a file that does not exist,
 * text that is not UTF-8, not readable JSON, or no known document).
 * Never NULL. */
ZFW_API const char* ZelvaroFramework_Emitir(const char* jsonEntrada, const char* jsonParametros);

/* Prints receipts: from a text (a receipt JSON, a DE XML, a pending run's
 * answer, or the path of a file holding one), or, given NULL or "", from
 * this thread's last family-A answer. Returns the number of receipts
 * printed or queued (0 when no printer is configured). */
ZFW_API int ZelvaroFramework_ImprimirDE(const char* xmlEntrada);

/* Sends every pending document now. Returns how many left the pending
 * folder (accepted, or moved to "Erro" when the service rejected them),
 * 0 when none was pending, -1 when none could be sent. */
ZFW_API int ZelvaroFramework_EnviarDocumentosPendientes(void);

/* Sends at most `cantidad` pending documents (all when below 1). Returns
 * (family A) the run's XML answer with one item per document sent, or
 * "<erro/>" when nothing was pending or sent. */
ZFW_API const char* ZelvaroFramework_EnviarDocumentosPendientesCantidad(int cantidad);

/* Returns (family B) the JSON report of the pending documents:
 * {"Pendentes":{"Quantidade":N,"Listado":[...]}}. */
ZFW_API const char* ZelvaroFramework_InformePendientes(void);

/* Returns (family C) the alerts raised in this process as XML,
 * "<Alertas><Alerta><Nivel>..</Nivel><Timestamp>..</Timestamp>
 * <Mensagem>..</Mensagem></Alerta>...</Alertas>", each message once: for
 * instance incomplete settings, documents pending too long, a receipt
 * without its QR. NULL only when no text could be made. */
ZFW_API const char* ZelvaroFramework_Alertas(void);

/* Stores the taxpayer's RUC, integration code, access key and partner key
 * (keys kept enciphered; NULL or "" keys are left as they were). Returns 1
 * when every value given was stored, 0 when one was refused (a line break)
 * or the settings file could not be written. */
ZFW_API int ZelvaroFramework_ConfigurarZelvaro(const char* RUC, const char* codIntegracion,
                                               const char* claveAcceso, const char* clavePartner);

/* Selects the environment: 1 production, any other value the test
 * environment. Returns 1 when stored, 0 when the settings file could not be
 * written. */
ZFW_API int ZelvaroFramework_AmbienteEmision(int ambiente);

/* Stores one setting (see the README's table of settings). A value "",
 * "NULL" or "null" changes nothing and returns 1. Returns 1 when stored;
 * 0 when refused (no name, a line break, a service address that is not
 * https://) or when the settings file could not be written. */
ZFW_API int ZelvaroFramework_Configurar(const char* parametro, const char* valor);

/* Makes the folder the base folder (created with its parents) and keeps it
 * for later processes; settings, per-state configuration and pending
 * documents are read from there. Returns 1. Returns 0, and changes and
 * stores nothing (the base folder in use and the one kept for later
 * processes stay as they were), when no folder is given (NULL or "") or
 * the folder cannot be created or written. */
ZFW_API int ZelvaroFramework_ConfigurarDirectorio(const char* diretorio);

/* Returns ZELVAROFRAMEWORK_VERSION (10209). Starts nothing. */
ZFW_API int ZelvaroFramework_Version(void);

/* Returns 1 while a printer's worker is sending a receipt, else 0. Starts
 * nothing; a plain read, safe to call in a loop from any thread. A receipt
 * queued a moment ago counts once its worker takes it (at once, unless
 * another receipt is in progress). */
ZFW_API int ZelvaroFramework_Servico(void);

#ifdef __cplusplus
}
#endif

#endif
