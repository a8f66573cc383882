// GnuTLS runs its whole global set-up from a library constructor (random generator, system
// priorities, PKCS#11 modules) in every process that merely loads it: about 0.8 MB of resident
// memory at start-up. zavrin does TLS through OpenSSL; GnuTLS is only in the closure because
// libcurl's librtmp and libetpan link it. librtmp calls gnutls_global_init() before it uses it,
// and nothing of libetpan that uses GnuTLS is called. Defining this hook (what GnuTLS's own
// GNUTLS_SKIP_GLOBAL_INIT macro expands to) turns the implicit set-up off. It must be in the
// executable itself, so it is linked into `zavrin`.
extern "C" int _gnutls_global_init_skip(void);
extern "C" int _gnutls_global_init_skip(void) { return 1; }
