// Makes encrypted-credential fixtures for the configuration tests with Node's own crypto, so that
// the server's decryption is checked against an independent implementation.
// Usage: node make_credential_fixture.js PASSPHRASE PLAINTEXT [PLAINTEXT...]
const crypto = require('crypto');

const [passphrase, ...plains] = process.argv.slice(2);
for (const plain of plains) {
  const salt = crypto.randomBytes(16);
  const nonce = crypto.randomBytes(12);
  const key = crypto.pbkdf2Sync(Buffer.from(passphrase, 'utf8'), salt, 600000, 32, 'sha256');
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
  const body = Buffer.concat([cipher.update(Buffer.from(plain, 'utf8')), cipher.final()]);
  const sealed = Buffer.concat([salt, nonce, body, cipher.getAuthTag()]);
  console.log(JSON.stringify({plain, encrypted: sealed.toString('base64')}));
}
