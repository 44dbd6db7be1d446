/* Zelvaro Framework: Paraguayan electronic fiscal documents (SIFEN DE) for
 * point-of-sale and invoicing programs.
 *
 * Texts: every text given to or returned by these functions is UTF-8,
 * NUL-terminated. Where a function takes a document, it takes either the
 * JSON text itself or the path of a file holding it (a text without "{" or
 * "[" is read as a path). docs/enviopy.md lists every key of the EnvioPY
 * document and of the parameters; tools/sample/factura.json is a complete
 * invoice.
 *
 * Returned texts belong to the library; the caller never frees them. Each
 * calling thread has its own answers: a returned text stays valid until the
 * same thread calls a function of the same family again, or until that
 * thread ends (its answers are freed with it):
 *   family A: ZelvaroFramework_Emitir and
 *             ZelvaroFramework_EnviarDocumentosPendientesCantidad;
 *   family B: ZelvaroFramework_InformePendientes;
 *   family C: ZelvaroFramework_Alertas.
 * Copy a text to keep it longer or to hand it to another thread.
 *
 * Start: every function but ZelvaroFramework_Version and
 * ZelvaroFramework_Servico first starts the library once per process (a
 * call that comes while another thread starts it waits for that start):
 * base folder (the one given to ZelvaroFramework_ConfigurarDirectorio, kept
 * for later processes; else ~/ZelvaroFWPY), its settings file
 * "zelvaroframework.cfg", the log, the pending documents (with the discards
 * of the numbers a program that died left unsettled), the printers and a
 * background worker that sends pending documents again. Another program
 * holding the numbering or the pending folder (stopped in a debugger)
 * keeps the start waiting at most about 2 s; the worker then finishes what
 * the start could not. The library stops its threads at process exit and
 * is never unloaded.
 *
 * Threads: every function may be called from any thread, and several
 * threads may call ZelvaroFramework_Emitir at the same time. Each function
 * below says what it waits for.
 *
 * Time: a request to the issuing service waits at most WS_TIMEOUT_CONEXION
 * seconds (at least 10) to connect, TLS handshake included, and
 * WS_TIMEOUT_RECEPCION + WS_TIMEOUT_ENVIO seconds (at least 20) in all; the
 * token request at most 10 and 15 seconds. Only ZelvaroFramework_Emitir
 * and the two ZelvaroFramework_EnviarDocumentosPendientes functions make
 * requests.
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
 * Returns (family A) the JSON answer, never NULL:
 *   {"Encabezado": {"CodMensaje" : "100", "DescMensaje" : "..."},
 *    "ListadoDocumentos": [receipt, ...]}
 * "CodMensaje" "100" says only that the batch was handled: what happened to
 * the document is its receipt's "RetornosZelvaro"[0]."CodRetorno" (100
 * accepted; 108 issued in contingency and kept pending; any other code:
 * not issued, "DescRetorno" says why). "CodMensaje" "999" with no list:
 * the batch was not handled. {"Mensaje": "..."}: the input was refused
 * before anything was built or sent ({"Mensaje": "error"} for a NULL
 * jsonEntrada). The README's "Answer codes" lists every code and text.
 *
 * Time: while start-up queries are due (the first call of a process, and
 * after a change of base folder, environment or credentials), the call
 * first tries them, each a request: the token request (when RUC,
 * CODIGOINTEGRACION and both keys are set and no usable token is stored;
 * after a failure not again for 30 s, then 60 s, up to 10 min), the
 * company-data query (until it succeeds; then once a day) and the download
 * of each code table that is missing or 30 days old. Then the document's
 * own request, except in contingency: after a document got no answer,
 * documents are issued in contingency without a request for
 * CONTINGENCIA_RETARDO seconds (300 unless set); EMITIR_EN_CONTINGENCIA 1
 * only keeps contingency from starting (no export makes an NFC-e, and the
 * zfw tool's NFC-e road does not read it).
 * So against a service that accepts connections and never answers, where
 * each request ends at the connection limit (the TLS handshake never
 * finishes), the first call took 30 s (token, company data and document,
 * 10 s each) and each later call 10 or 20 s (the company data, and the
 * token once its wait was over) while the document itself went to
 * contingency at once.
 * An input refused with {"Mensaje": ...} makes no request.
 *
 * Numbering: every program of one user on the machine, whatever its base
 * folder, takes a series' numbers under one lock, held only while a number
 * is taken and saved. A call waits for it at most 30 s (another program
 * stopped while it holds it); then the document is refused with "999" and
 * "No se pudo tomar el número del documento: la numeración está ocupada por
 * otro proceso.", nothing is sent and no number is used. Keeping a
 * document issued in contingency waits for another program working in the
 * pending folder at most 30 s; then its receipt says 999 "Falha ao gravar
 * documento pendente".
 *
 * Threads: calls on several threads run side by side (they share the
 * numbering of a series only while a number is taken and saved); while
 * start-up queries are due one caller runs them and the others wait for
 * it. */
ZFW_API const char* ZelvaroFramework_Emitir(const char* jsonEntrada, const char* jsonParametros);

/* Prints receipts: from a text (a receipt JSON, a DE XML, a pending run's
 * answer, or the path of a file holding one), or, given NULL or "", from
 * this thread's last family-A answer. Returns the number of receipts
 * printed or queued (0 when no printer is configured). Each receipt and its
 * PDF copy are drawn on the calling thread; the call does not wait for the
 * printer (see ZelvaroFramework_Servico) and makes no request. */
ZFW_API int ZelvaroFramework_ImprimirDE(const char* xmlEntrada);

/* Sends every pending document now. Returns how many of the documents this
 * call took left the pending folder (accepted, or moved to "Erro" when the
 * service rejected them); 0 when none was pending, or when another program
 * sharing the folder took them all; -1 when none left and some it took stay
 * pending. Programs sharing a folder each count their own documents: calls
 * made at the same time add up to what was pending.
 * Time: one request per batch of at most 50 documents, each batch sent
 * whatever the one before it got.
 * Threads: pending runs take turns in a process (this call, the next one
 * and the background worker's run): the call first waits for a run in
 * progress. */
ZFW_API int ZelvaroFramework_EnviarDocumentosPendientes(void);

/* Sends at most `cantidad` pending documents (all when below 1). Returns
 * (family A) the run's XML answer with one item per document sent, each
 * holding its receipt, or "<erro/>" when nothing was pending or sent.
 * Time and threads as for ZelvaroFramework_EnviarDocumentosPendientes. */
ZFW_API const char* ZelvaroFramework_EnviarDocumentosPendientesCantidad(int cantidad);

/* Returns (family B) the JSON report of the pending documents:
 * {"Pendentes":{"Quantidade":N,"Listado":[...]}}. Reads every pending
 * file; makes no request, but waits for a pending run in progress. */
ZFW_API const char* ZelvaroFramework_InformePendientes(void);

/* Returns (family C) the alerts raised in this process as XML,
 * "<Alertas><Alerta><Nivel>..</Nivel><Timestamp>..</Timestamp>
 * <Mensagem>..</Mensagem></Alerta>...</Alertas>", each message once: for
 * instance incomplete settings, documents pending too long, a receipt
 * without its QR. NULL only when no text could be made. Makes no request
 * and waits for nothing but the start. */
ZFW_API const char* ZelvaroFramework_Alertas(void);

/* Stores the taxpayer's RUC, integration code, access key and partner key
 * (keys kept enciphered; NULL or "" keys are left as they were). Returns 1
 * when every value given was stored, 0 when one was refused (a line break)
 * or the settings file could not be written. Makes no request; it marks
 * the company data and the token as due for the next
 * ZelvaroFramework_Emitir. Any thread; writing the settings file waits for
 * another process writing it, at most 30 s (then 0). */
ZFW_API int ZelvaroFramework_ConfigurarZelvaro(const char* RUC, const char* codIntegracion,
                                               const char* claveAcceso, const char* clavePartner);

/* Selects the environment: 1 production, any other value the test
 * environment. Returns 1 when stored, 0 when the settings file could not be
 * written. Makes no request; the start-up queries become due again. Any
 * thread, as ZelvaroFramework_ConfigurarZelvaro. */
ZFW_API int ZelvaroFramework_AmbienteEmision(int ambiente);

/* Stores one setting (see the README's table of settings). A value "",
 * "NULL" or "null" changes nothing and returns 1. Returns 1 when stored;
 * 0 when refused (no name, a line break, one of the thirteen service
 * addresses, URLEmisionFW, URLEmision, URLEvento, URLConsulta,
 * URLConsultarDatosEmisor, URLConsultarDescripciones, URLConsultaMonedas,
 * URLConsultaPaises, URLConsultaDepartamentos, URLConsultaDistritos,
 * URLConsultaCiudades, GET_TOKEN_ZELVARO and URLConsultaCertificado, not
 * starting with https://)
 * or when the settings file could not be written. Makes no request. Any
 * thread, as ZelvaroFramework_ConfigurarZelvaro. */
ZFW_API int ZelvaroFramework_Configurar(const char* parametro, const char* valor);

/* Makes the folder the base folder (created with its parents) and keeps it
 * for later processes; settings, per-state configuration and pending
 * documents are read from there, and the start-up queries become due
 * again. Returns 1; returns 0, storing and changing nothing (the base
 * folder in use and the one kept for later processes stay as they were),
 * when the folder cannot be created or written: NULL, "", a path through a
 * file, a folder without write permission.
 * Threads: call it once, before other threads issue documents (a document
 * already being built finishes in the folder it started with); it waits
 * for a pending run in progress. Makes no request. */
ZFW_API int ZelvaroFramework_ConfigurarDirectorio(const char* diretorio);

/* Returns ZELVAROFRAMEWORK_VERSION (10209). Starts nothing and never
 * waits. */
ZFW_API int ZelvaroFramework_Version(void);

/* Returns 1 while a printer's worker is sending a receipt, else 0. Starts
 * nothing and never waits; a plain read, safe to call in a loop from any
 * thread. A receipt queued a moment ago counts once its worker takes it
 * (at once, unless another receipt is in progress). */
ZFW_API int ZelvaroFramework_Servico(void);

#ifdef __cplusplus
}
#endif

#endif
