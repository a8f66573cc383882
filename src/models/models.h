// The CA API's JSON records: plain structs, each with its field table beside it; one generic
// decoder for all of them, the two encodings the client sends, and their log rendering.
// Plain values and pure functions: safe to use from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "log/log.h"
#include "models/field_table.h"

namespace zavrin::models {

// Types: text std::string, integer int64_t, boolean bool, list std::vector, and nlohmann::json
// for a slot that keeps whatever JSON value stands there (null when absent).

// One element of a domain list sent to the CA; a list encodes as [{"domain":...},...], and
// an empty list as null.
struct Domain {
  std::string Domain;
};
template <>
struct Record<Domain> {
  using R = Domain;
  static constexpr std::string_view kName = "Domain";
  static constexpr auto kFields = std::make_tuple(
      ZAVRIN_FIELD(Domain, "domain"));
};

// One enterprise an API key may act for; filled by hand from an untyped JSON array (no table).
struct CMv1Enterprise {
  std::string OrganizationID;
};

// Answer to a server-certificate request; TransactionID names the new transaction.
struct CertificateRequestResponse {
  std::string TransactionID;
  bool RequiresConsentKey = false;
};
template <>
struct Record<CertificateRequestResponse> {
  using R = CertificateRequestResponse;
  static constexpr std::string_view kName = "CertificateRequestResponse";
  static constexpr auto kFields = std::make_tuple(
      ZAVRIN_FIELD(TransactionID, "id"),
      ZAVRIN_FIELD(RequiresConsentKey, "requiresConsentKey"));
};

// Body of the pending-review query; encoded by EncodeJSON with its keys in declaration order.
struct ReviewRequest {
  int64_t StartIndex = 0;
  std::string Status;
  std::vector<nlohmann::json> FilterPostDTOs;
};
template <>
struct Record<ReviewRequest> {
  using R = ReviewRequest;
  static constexpr std::string_view kName = "ReviewRequest";
  static constexpr auto kFields = std::make_tuple(
      ZAVRIN_FIELD(StartIndex, "startIndex"),
      ZAVRIN_FIELD(Status, "status"),
      ZAVRIN_FIELD(FilterPostDTOs, "filterPostDTOs"));
};

// One review step inside a ReviewResponse.
struct ReviewGetDTOs {
  std::string ReviewID;
  bool IsValidated = false;
  bool IsReviewed = false;
  std::string CreatedAt;
  std::string UserUpdatedAt;
  std::string ReviewedAt;
  std::string ReviewValue;
  std::vector<nlohmann::json> ValidatorReviewGetDTOs;
};
template <>
struct Record<ReviewGetDTOs> {
  using R = ReviewGetDTOs;
  static constexpr std::string_view kName = "ReviewGetDTOs";
  static constexpr auto kFields = std::make_tuple(
      ZAVRIN_FIELD(ReviewID, "reviewId"),
      ZAVRIN_FIELD(IsValidated, "isValidated"),
      ZAVRIN_FIELD(IsReviewed, "isReviewed"),
      ZAVRIN_FIELD(CreatedAt, "createdAt"),
      ZAVRIN_FIELD(UserUpdatedAt, "userUpdatedAt"),
      ZAVRIN_FIELD(ReviewedAt, "reviewedAt"),
      ZAVRIN_FIELD(ReviewValue, "reviewValue"),
      ZAVRIN_FIELD(ValidatorReviewGetDTOs, "validatorReviewGetDTOs"));
};

// One domain inside a ReviewResponse.
struct Domains {
  std::string Fqdn;
  bool IncludesWWW = false;
  std::vector<nlohmann::json> Validations;
};
template <>
struct Record<Domains> {
  using R = Domains;
  static constexpr std::string_view kName = "Domains";
  static constexpr auto kFields = std::make_tuple(
      ZAVRIN_FIELD(Fqdn, "fqdn"),
      ZAVRIN_FIELD(IncludesWWW, "includesWWW"),
      ZAVRIN_FIELD(Validations, "validations"));
};

// One transaction waiting for the validator's review.
struct ReviewResponse {
  std::string TransactionID;
  nlohmann::json ChainedTransactionID;
  std::string TransactionTypeName;
  std::string TransactionStatus;
  std::string TransactionStatusMessage;
  nlohmann::json Notes;
  std::string Organization;
  int64_t PurchaseDuration = 0;
  std::string AdditionalEmails;
  std::string UserEmail;
  std::string User;
  nlohmann::json FriendlyName;
  std::string ReviewValue;
  std::string ReviewMessage;
  nlohmann::json ReviewedBy;
  std::string RequestedAt;
  nlohmann::json ReviewedAt;
  std::string DN;
  bool HasReview = false;
  bool CanRenew = false;
  nlohmann::json IsRevoked;
  nlohmann::json IsPaid;
  nlohmann::json IsEidasValidated;
  nlohmann::json HasEidasValidation;
  nlohmann::json IsHighRisk;
  nlohmann::json IsShortTerm;
  nlohmann::json IsExpired;
  std::string IssuedAt;
  nlohmann::json CertificateValidTo;
  std::vector<models::Domains> Domains;
  nlohmann::json Validations;
  nlohmann::json ChainedTransactions;
  nlohmann::json TokenType;
  nlohmann::json CsrType;
  nlohmann::json AcceptanceRetrievalAt;
  std::vector<models::ReviewGetDTOs> ReviewGetDTOs;
  std::string UserDescription;
  std::string UserOrganization;
  std::string TransactionType;
  nlohmann::json IsPendingP12;
};
template <>
struct Record<ReviewResponse> {
  using R = ReviewResponse;
  static constexpr std::string_view kName = "ReviewResponse";
  static constexpr auto kFields = std::make_tuple(
      ZAVRIN_FIELD(TransactionID, "transactionId"),
      ZAVRIN_FIELD(ChainedTransactionID, "chainedTransactionId"),
      ZAVRIN_FIELD(TransactionTypeName, "transactionTypeName"),
      ZAVRIN_FIELD(TransactionStatus, "transactionStatus"),
      ZAVRIN_FIELD(TransactionStatusMessage, "transactionStatusMessage"),
      ZAVRIN_FIELD(Notes, "notes"),
      ZAVRIN_FIELD(Organization, "organization"),
      ZAVRIN_FIELD(PurchaseDuration, "purchaseDuration"),
      ZAVRIN_FIELD(AdditionalEmails, "additionalEmails"),
      ZAVRIN_FIELD(UserEmail, "userEmail"),
      ZAVRIN_FIELD(User, "user"),
      ZAVRIN_FIELD(FriendlyName, "friendlyName"),
      ZAVRIN_FIELD(ReviewValue, "reviewValue"),
      ZAVRIN_FIELD(ReviewMessage, "reviewMessage"),
      ZAVRIN_FIELD(ReviewedBy, "reviewedBy"),
      ZAVRIN_FIELD(RequestedAt, "requestedAt"),
      ZAVRIN_FIELD(ReviewedAt, "reviewedAt"),
      ZAVRIN_FIELD(DN, "dN"),
      ZAVRIN_FIELD(HasReview, "hasReview"),
      ZAVRIN_FIELD(CanRenew, "canRenew"),
      ZAVRIN_FIELD(IsRevoked, "isRevoked"),
      ZAVRIN_FIELD(IsPaid, "isPaid"),
      ZAVRIN_FIELD(IsEidasValidated, "isEidasValidated"),
      ZAVRIN_FIELD(HasEidasValidation, "hasEidasValidation"),
      ZAVRIN_FIELD(IsHighRisk, "isHighRisk"),
      ZAVRIN_FIELD(IsShortTerm, "isShortTerm"),
      ZAVRIN_FIELD(IsExpired, "isExpired"),
      ZAVRIN_FIELD(IssuedAt, "issuedAt"),
      ZAVRIN_FIELD(CertificateValidTo, "certificateValidTo"),
      ZAVRIN_FIELD(Domains, "domains"),
      ZAVRIN_FIELD(Validations, "validations"),
      ZAVRIN_FIELD(ChainedTransactions, "chainedTransactions"),
      ZAVRIN_FIELD(TokenType, "tokenType"),
      ZAVRIN_FIELD(CsrType, "csrType"),
      ZAVRIN_FIELD(AcceptanceRetrievalAt, "acceptanceRetrievalAt"),
      ZAVRIN_FIELD(ReviewGetDTOs, "reviewGetDTOs"),
      ZAVRIN_FIELD(UserDescription, "userDescription"),
      ZAVRIN_FIELD(UserOrganization, "userOrganization"),
      ZAVRIN_FIELD(TransactionType, "transactionType"),
      ZAVRIN_FIELD(IsPendingP12, "isPendingP12"));
};

// One domain inside a TransactionResponse (same keys as Domains, its own record).
struct TransactionDomain {
  std::string Fqdn;
  bool IncludesWWW = false;
  std::vector<nlohmann::json> Validations;
};
template <>
struct Record<TransactionDomain> {
  using R = TransactionDomain;
  static constexpr std::string_view kName = "TransactionDomain";
  static constexpr auto kFields = std::make_tuple(
      ZAVRIN_FIELD(Fqdn, "fqdn"),
      ZAVRIN_FIELD(IncludesWWW, "includesWWW"),
      ZAVRIN_FIELD(Validations, "validations"));
};

// One of the requester's own transactions.
struct TransactionResponse {
  std::string TransactionID;
  nlohmann::json ChainedTransactionID;
  std::string TransactionTypeName;
  std::string TransactionStatus;
  std::string TransactionStatusMessage;
  nlohmann::json Notes;
  nlohmann::json Organization;
  int64_t PurchaseDuration = 0;
  std::string AdditionalEmails;
  std::string UserEmail;
  nlohmann::json User;
  nlohmann::json FriendlyName;
  nlohmann::json ReviewValue;
  nlohmann::json ReviewMessage;
  nlohmann::json ReviewedBy;
  std::string RequestedAt;
  nlohmann::json ReviewedAt;
  nlohmann::json DN;
  bool HasReview = false;
  bool CanRenew = false;
  nlohmann::json IsRevoked;
  bool IsPaid = false;
  nlohmann::json IsEidasValidated;
  nlohmann::json HasEidasValidation;
  bool IsHighRisk = false;
  nlohmann::json IsShortTerm;
  bool IsExpired = false;
  nlohmann::json IssuedAt;
  nlohmann::json CertificateValidTo;
  std::vector<models::TransactionDomain> Domains;
  nlohmann::json Validations;
  std::vector<nlohmann::json> ChainedTransactions;
  nlohmann::json TokenType;
  nlohmann::json CsrType;
  nlohmann::json AcceptanceRetrievalAt;
  nlohmann::json ReviewGetDTOs;
  nlohmann::json UserDescription;
  nlohmann::json UserOrganization;
  nlohmann::json TransactionType;
  nlohmann::json IsPendingP12;
};
template <>
struct Record<TransactionResponse> {
  using R = TransactionResponse;
  static constexpr std::string_view kName = "TransactionResponse";
  static constexpr auto kFields = std::make_tuple(
      ZAVRIN_FIELD(TransactionID, "transactionId"),
      ZAVRIN_FIELD(ChainedTransactionID, "chainedTransactionId"),
      ZAVRIN_FIELD(TransactionTypeName, "transactionTypeName"),
      ZAVRIN_FIELD(TransactionStatus, "transactionStatus"),
      ZAVRIN_FIELD(TransactionStatusMessage, "transactionStatusMessage"),
      ZAVRIN_FIELD(Notes, "notes"),
      ZAVRIN_FIELD(Organization, "organization"),
      ZAVRIN_FIELD(PurchaseDuration, "purchaseDuration"),
      ZAVRIN_FIELD(AdditionalEmails, "additionalEmails"),
      ZAVRIN_FIELD(UserEmail, "userEmail"),
      ZAVRIN_FIELD(User, "user"),
      ZAVRIN_FIELD(FriendlyName, "friendlyName"),
      ZAVRIN_FIELD(ReviewValue, "reviewValue"),
      ZAVRIN_FIELD(ReviewMessage, "reviewMessage"),
      ZAVRIN_FIELD(ReviewedBy, "reviewedBy"),
      ZAVRIN_FIELD(RequestedAt, "requestedAt"),
      ZAVRIN_FIELD(ReviewedAt, "reviewedAt"),
      ZAVRIN_FIELD(DN, "dN"),
      ZAVRIN_FIELD(HasReview, "hasReview"),
      ZAVRIN_FIELD(CanRenew, "canRenew"),
      ZAVRIN_FIELD(IsRevoked, "isRevoked"),
      ZAVRIN_FIELD(IsPaid, "isPaid"),
      ZAVRIN_FIELD(IsEidasValidated, "isEidasValidated"),
      ZAVRIN_FIELD(HasEidasValidation, "hasEidasValidation"),
      ZAVRIN_FIELD(IsHighRisk, "isHighRisk"),
      ZAVRIN_FIELD(IsShortTerm, "isShortTerm"),
      ZAVRIN_FIELD(IsExpired, "isExpired"),
      ZAVRIN_FIELD(IssuedAt, "issuedAt"),
      ZAVRIN_FIELD(CertificateValidTo, "certificateValidTo"),
      ZAVRIN_FIELD(Domains, "domains"),
      ZAVRIN_FIELD(Validations, "validations"),
      ZAVRIN_FIELD(ChainedTransactions, "chainedTransactions"),
      ZAVRIN_FIELD(TokenType, "tokenType"),
      ZAVRIN_FIELD(CsrType, "csrType"),
      ZAVRIN_FIELD(AcceptanceRetrievalAt, "acceptanceRetrievalAt"),
      ZAVRIN_FIELD(ReviewGetDTOs, "reviewGetDTOs"),
      ZAVRIN_FIELD(UserDescription, "userDescription"),
      ZAVRIN_FIELD(UserOrganization, "userOrganization"),
      ZAVRIN_FIELD(TransactionType, "transactionType"),
      ZAVRIN_FIELD(IsPendingP12, "isPendingP12"));
};

// One order inside a CertificateResponse.
struct Orders {
  std::string OrderID;
  bool IsChainedTransaction = false;
  std::string IssuedAt;
  int64_t Duration = 0;
};
template <>
struct Record<Orders> {
  using R = Orders;
  static constexpr std::string_view kName = "Orders";
  static constexpr auto kFields = std::make_tuple(
      ZAVRIN_FIELD(OrderID, "orderId"),
      ZAVRIN_FIELD(IsChainedTransaction, "isChainedTransaction"),
      ZAVRIN_FIELD(IssuedAt, "issuedAt"),
      ZAVRIN_FIELD(Duration, "duration"));
};

// An issued server certificate; PemBundle is the chain printed by gen-cert.
struct CertificateResponse {
  std::string PKCS7;
  std::string Certificate;
  std::string PemBundle;
  std::string DN;
  std::string SANS;
  std::string RevocationCode;
  std::string Serial;
  bool IsRevoked = false;
  nlohmann::json RevokedAt;
  std::string ValidFrom;
  std::string ValidTo;
  std::string IssuerDN;
  std::string AuthorizationDomains;
  std::string KeyType;
  nlohmann::json FriendlyName;
  nlohmann::json Approver;
  nlohmann::json ApproversAddress;
  nlohmann::json TokenDeviceID;
  std::vector<models::Orders> Orders;
  bool NeedsImportWithFortify = false;
  bool IsTokenCertificate = false;
  std::string IssuerCertificate;
  nlohmann::json TransactionID;
};
template <>
struct Record<CertificateResponse> {
  using R = CertificateResponse;
  static constexpr std::string_view kName = "CertificateResponse";
  static constexpr auto kFields = std::make_tuple(
      ZAVRIN_FIELD(PKCS7, "pKCS7"),
      ZAVRIN_FIELD(Certificate, "certificate"),
      ZAVRIN_FIELD(PemBundle, "pemBundle"),
      ZAVRIN_FIELD(DN, "dN"),
      ZAVRIN_FIELD(SANS, "sANS"),
      ZAVRIN_FIELD(RevocationCode, "revocationCode"),
      ZAVRIN_FIELD(Serial, "serial"),
      ZAVRIN_FIELD(IsRevoked, "isRevoked"),
      ZAVRIN_FIELD(RevokedAt, "revokedAt"),
      ZAVRIN_FIELD(ValidFrom, "validFrom"),
      ZAVRIN_FIELD(ValidTo, "validTo"),
      ZAVRIN_FIELD(IssuerDN, "issuerDN"),
      ZAVRIN_FIELD(AuthorizationDomains, "authorizationDomains"),
      ZAVRIN_FIELD(KeyType, "keyType"),
      ZAVRIN_FIELD(FriendlyName, "friendlyName"),
      ZAVRIN_FIELD(Approver, "approver"),
      ZAVRIN_FIELD(ApproversAddress, "approversAddress"),
      ZAVRIN_FIELD(TokenDeviceID, "tokenDeviceId"),
      ZAVRIN_FIELD(Orders, "orders"),
      ZAVRIN_FIELD(NeedsImportWithFortify, "needsImportWithFortify"),
      ZAVRIN_FIELD(IsTokenCertificate, "isTokenCertificate"),
      ZAVRIN_FIELD(IssuerCertificate, "issuerCertificate"),
      ZAVRIN_FIELD(TransactionID, "transactionId"));
};

// An organisation that the CA matched to a set of domains.
struct OrganizationResponse {
  std::string ID;
  std::string OrganizationName;
  std::string OrganizationUnitName;
  std::string State;
  std::string Locality;
  std::string Country;
  std::string Dn;
  std::string OrganizationNameLocalized;
  std::string OrganizationUnitNameLocalized;
  std::string StateLocalized;
  std::string LocalityLocalized;
  std::string OrganizationIdentifier;
  bool IsBaseDomain = false;
  std::string JurisdictionCountry;
  std::string JurisdictionState;
  std::string JurisdictionLocality;
  std::string BusinessCategory;
  std::string Serial;
  nlohmann::json GroupDomains;
};
template <>
struct Record<OrganizationResponse> {
  using R = OrganizationResponse;
  static constexpr std::string_view kName = "OrganizationResponse";
  static constexpr auto kFields = std::make_tuple(
      ZAVRIN_FIELD(ID, "id"),
      ZAVRIN_FIELD(OrganizationName, "organizationName"),
      ZAVRIN_FIELD(OrganizationUnitName, "organizationUnitName"),
      ZAVRIN_FIELD(State, "state"),
      ZAVRIN_FIELD(Locality, "locality"),
      ZAVRIN_FIELD(Country, "country"),
      ZAVRIN_FIELD(Dn, "dn"),
      ZAVRIN_FIELD(OrganizationNameLocalized, "organizationNameLocalized"),
      ZAVRIN_FIELD(OrganizationUnitNameLocalized, "organizationUnitNameLocalized"),
      ZAVRIN_FIELD(StateLocalized, "stateLocalized"),
      ZAVRIN_FIELD(LocalityLocalized, "localityLocalized"),
      ZAVRIN_FIELD(OrganizationIdentifier, "organizationIdentifier"),
      ZAVRIN_FIELD(IsBaseDomain, "isBaseDomain"),
      ZAVRIN_FIELD(JurisdictionCountry, "jurisdictionCountry"),
      ZAVRIN_FIELD(JurisdictionState, "jurisdictionState"),
      ZAVRIN_FIELD(JurisdictionLocality, "jurisdictionLocality"),
      ZAVRIN_FIELD(BusinessCategory, "businessCategory"),
      ZAVRIN_FIELD(Serial, "serial"),
      ZAVRIN_FIELD(GroupDomains, "groupDomains"));
};

// One organisation (validated domain) of the administrator's account.
struct Organization {
  std::string OrganizationID;
  std::string Domain;
  std::string Organization;
  std::string OrganizationLocalized;
  std::string Country;
  std::string State;
  std::string StateLocalized;
  std::string Locality;
  std::string LocalityLocalized;
  std::string OrganizationalUnit;
  nlohmann::json OrganizationalUnitLocalized;
  std::string Dn;
  std::string Validity;
  std::string GroupID;
  std::string ProductListID;
  bool IsBaseDomain = false;
  bool IsRemoteSignatureEnabled = false;
  int64_t DSAAccounts = 0;
  int64_t MaxDSAAccounts = 0;
  nlohmann::json HistoryOrganizationHierarchyGetDTOs;
  std::vector<nlohmann::json> SubUnits;
  std::string DisabledAt;
  nlohmann::json OrganizationIdentifier;
  std::string ValidityOV;
  std::string ValidityEV;
  std::string DetailsHistory;
  nlohmann::json JurisdictionCountry;
  nlohmann::json JurisdictionState;
  nlohmann::json JurisdictionLocality;
  nlohmann::json BusinessCategory;
  nlohmann::json Serial;
  std::string GroupDomains;
  std::string GroupName;
  nlohmann::json CustomTags;
};
template <>
struct Record<Organization> {
  using R = Organization;
  static constexpr std::string_view kName = "Organization";
  static constexpr auto kFields = std::make_tuple(
      ZAVRIN_FIELD(OrganizationID, "organizationId"),
      ZAVRIN_FIELD(Domain, "domain"),
      ZAVRIN_FIELD(Organization, "organization"),
      ZAVRIN_FIELD(OrganizationLocalized, "organizationLocalized"),
      ZAVRIN_FIELD(Country, "country"),
      ZAVRIN_FIELD(State, "state"),
      ZAVRIN_FIELD(StateLocalized, "stateLocalized"),
      ZAVRIN_FIELD(Locality, "locality"),
      ZAVRIN_FIELD(LocalityLocalized, "localityLocalized"),
      ZAVRIN_FIELD(OrganizationalUnit, "organizationalUnit"),
      ZAVRIN_FIELD(OrganizationalUnitLocalized, "organizationalUnitLocalized"),
      ZAVRIN_FIELD(Dn, "dn"),
      ZAVRIN_FIELD(Validity, "validity"),
      ZAVRIN_FIELD(GroupID, "groupId"),
      ZAVRIN_FIELD(ProductListID, "productListId"),
      ZAVRIN_FIELD(IsBaseDomain, "isBaseDomain"),
      ZAVRIN_FIELD(IsRemoteSignatureEnabled, "isRemoteSignatureEnabled"),
      ZAVRIN_FIELD(DSAAccounts, "dSAAccounts"),
      ZAVRIN_FIELD(MaxDSAAccounts, "maxDSAAccounts"),
      ZAVRIN_FIELD(HistoryOrganizationHierarchyGetDTOs, "historyOrganizationHierarchyGetDTOs"),
      ZAVRIN_FIELD(SubUnits, "subUnits"),
      ZAVRIN_FIELD(DisabledAt, "disabledAt"),
      ZAVRIN_FIELD(OrganizationIdentifier, "organizationIdentifier"),
      ZAVRIN_FIELD(ValidityOV, "validityOV"),
      ZAVRIN_FIELD(ValidityEV, "validityEV"),
      ZAVRIN_FIELD(DetailsHistory, "detailsHistory"),
      ZAVRIN_FIELD(JurisdictionCountry, "jurisdictionCountry"),
      ZAVRIN_FIELD(JurisdictionState, "jurisdictionState"),
      ZAVRIN_FIELD(JurisdictionLocality, "jurisdictionLocality"),
      ZAVRIN_FIELD(BusinessCategory, "businessCategory"),
      ZAVRIN_FIELD(Serial, "serial"),
      ZAVRIN_FIELD(GroupDomains, "groupDomains"),
      ZAVRIN_FIELD(GroupName, "groupName"),
      ZAVRIN_FIELD(CustomTags, "customTags"));
};

// One entry of the administrator's list of bulk S/MIME requests.
struct BulkCertificateListEntry {
  std::string ID;
  std::string EntityID;
  std::string CreatedAt;
  std::string CustomTags;
  std::string UserEmail;
};
template <>
struct Record<BulkCertificateListEntry> {
  using R = BulkCertificateListEntry;
  static constexpr std::string_view kName = "BulkCertificateListEntry";
  static constexpr auto kFields = std::make_tuple(
      ZAVRIN_FIELD(ID, "id"),
      ZAVRIN_FIELD(EntityID, "entityId"),
      ZAVRIN_FIELD(CreatedAt, "createdAt"),
      ZAVRIN_FIELD(CustomTags, "customTags"),
      ZAVRIN_FIELD(UserEmail, "userEmail"));
};

// The certificate of one bulk S/MIME entry; Pkcs12 counts only when it is JSON text.
struct BulkCertificateEntry {
  std::string ID;
  std::string BulkCertificatesEntryID;
  std::string StatusName;
  std::string FriendlyName;
  int64_t Duration = 0;
  nlohmann::json CustomTags;
  std::string RevocationMessage;
  nlohmann::json Pkcs12;
  std::string IssuedAt;
  std::string ValidFrom;
  std::string ValidTo;
  std::string RevocationCode;
  bool IsRevoked = false;
  nlohmann::json RevokedAt;
  std::string CommonName;
  std::string OrganizationUnit1;
  std::string OrganizationUnit2;
  std::string OrganizationUnit3;
  std::string KeySpec;
  std::string KeyAlg;
  std::string Serial;
  std::string Certificate;
  nlohmann::json Notes;
  nlohmann::json RevokedByEmail;
  std::string Pkcs7;
};
template <>
struct Record<BulkCertificateEntry> {
  using R = BulkCertificateEntry;
  static constexpr std::string_view kName = "BulkCertificateEntry";
  static constexpr auto kFields = std::make_tuple(
      ZAVRIN_FIELD(ID, "id"),
      ZAVRIN_FIELD(BulkCertificatesEntryID, "bulkCertificatesEntryId"),
      ZAVRIN_FIELD(StatusName, "statusName"),
      ZAVRIN_FIELD(FriendlyName, "friendlyName"),
      ZAVRIN_FIELD(Duration, "duration"),
      ZAVRIN_FIELD(CustomTags, "customTags"),
      ZAVRIN_FIELD(RevocationMessage, "revocationMessage"),
      ZAVRIN_FIELD(Pkcs12, "pkcs12"),
      ZAVRIN_FIELD(IssuedAt, "issuedAt"),
      ZAVRIN_FIELD(ValidFrom, "validFrom"),
      ZAVRIN_FIELD(ValidTo, "validTo"),
      ZAVRIN_FIELD(RevocationCode, "revocationCode"),
      ZAVRIN_FIELD(IsRevoked, "isRevoked"),
      ZAVRIN_FIELD(RevokedAt, "revokedAt"),
      ZAVRIN_FIELD(CommonName, "commonName"),
      ZAVRIN_FIELD(OrganizationUnit1, "organizationUnit1"),
      ZAVRIN_FIELD(OrganizationUnit2, "organizationUnit2"),
      ZAVRIN_FIELD(OrganizationUnit3, "organizationUnit3"),
      ZAVRIN_FIELD(KeySpec, "keySpec"),
      ZAVRIN_FIELD(KeyAlg, "keyAlg"),
      ZAVRIN_FIELD(Serial, "serial"),
      ZAVRIN_FIELD(Certificate, "certificate"),
      ZAVRIN_FIELD(Notes, "notes"),
      ZAVRIN_FIELD(RevokedByEmail, "revokedByEmail"),
      ZAVRIN_FIELD(Pkcs7, "pkcs7"));
};

// The result of a session-mode S/MIME request, built from a BulkCertificateEntry.
struct SmimeBulkResponse {
  std::string TransactionID;
  std::string Certificate;
  std::string Pkcs7;
  std::string Pkcs12;
};
template <>
struct Record<SmimeBulkResponse> {
  using R = SmimeBulkResponse;
  static constexpr std::string_view kName = "SmimeBulkResponse";
  static constexpr auto kFields = std::make_tuple(
      ZAVRIN_FIELD(TransactionID, "id"),
      ZAVRIN_FIELD(Certificate, "certificate"),
      ZAVRIN_FIELD(Pkcs7, "pkcs7"),
      ZAVRIN_FIELD(Pkcs12, "pkcs12"));
};

// Parses JSON text from outside (a CA answer, a token's claims) into a tree, once the text is
// within the bounds of base/json_bounds.h, so that no answer builds a tree larger than a real
// one. Errors: "JSON nests deeper than 128", "JSON holds more than 1000000 values", or the
// parser's own message ("[json.exception.parse_error.101] parse error at line 1, ...").
[[nodiscard]] Result<nlohmann::json> ParseJSON(std::string_view text);

// Decodes a JSON value into T: a record with a field table, or a std::vector of them (a JSON
// array, in order). Per field the exact key wins, else a key equal to it without regard to letter
// case, and every other key naming the field must still fit its type; undeclared keys are
// ignored; an absent or null key leaves the field empty. A value of the wrong type anywhere (an
// object or number for text, text for a boolean, a fraction for an integer, ...) fails the whole
// decode with an error naming the key and the expected type, e.g.
// "json: cannot unmarshal string into struct field TransactionResponse.isHighRisk of type bool".
template <typename T>
[[nodiscard]] Result<T> Decode(const nlohmann::json& value);

// Decodes the text of a CA answer into T (a record or a list of one) as ParseJSON and then
// Decode would, with the same results and error texts: the bounds of base/json_bounds.h first,
// then the parser's verdict, then the decoding rules above; where an object repeats a key, the
// last one counts. Builds no tree but for the untyped slots: some 15 times cheaper than the two
// steps on an organisation list.
template <typename T>
[[nodiscard]] Result<T> DecodeJSON(std::string_view text);

// {"startIndex":0,"status":"Pending","filterPostDTOs":[]}: keys in this order, the list as an
// array even when empty.
std::string EncodeJSON(const ReviewRequest& request);
// A JSON array of {"domain":...} objects in list order; the literal null when the list is empty.
std::string EncodeJSON(const std::vector<Domain>& domains);

// The log form of a record or a list of records: every field in declaration order as Name:value
// inside braces, lists in brackets, text raw, untyped JSON values as <nil>, numbers, raw text,
// [a b] and map[k:v] with sorted keys ("[{ID:42 OrganizationName:Example ...}]").
template <typename T>
log::Value LogValue(const T& value);

}  // namespace zavrin::models

#include "models/codec_impl.h"
