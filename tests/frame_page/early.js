// Loaded first: records every violation of the content security policy, with the policy's text.
window.policyViolations = [];
document.addEventListener('securitypolicyviolation', (event) => {
  window.policyViolations.push({ directive: event.effectiveDirective, policy: event.originalPolicy });
});
