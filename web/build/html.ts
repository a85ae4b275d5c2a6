// Build-time handling of the HTML pages: filling in deployment settings, and guarding the
// app page's inline script, whose exact bytes the host hashes into the page's content policy.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Plugin } from 'vite';
import type { DeploymentSettings } from './deployment.ts';

// The body of the first <script> element without attributes, found the same way the host finds
// it: the shortest text between "<script>" and the next "</script>", across lines.
export function firstPlainScript(html: string): string | undefined {
  return /<script>([\s\S]*?)<\/script>/.exec(html)?.[1];
}

export function escapeHtml(text: string): string {
  return text
    .replaceAll('&', '&amp;')
    .replaceAll('"', '&quot;')
    .replaceAll("'", '&#39;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;');
}

// Replaces every "{{settings.NAME}}" with the HTML-escaped setting. An unknown name or a list
// value is an error, so a typo never reaches a built page.
export function fillSettings(html: string, settings: DeploymentSettings, page: string): string {
  return html.replace(/\{\{settings\.([A-Za-z]+)\}\}/g, (_match, name: string) => {
    const value = (settings as unknown as Record<string, unknown>)[name];
    if (typeof value !== 'string') {
      throw new Error(`${page}: {{settings.${name}}} is not a text setting`);
    }
    return escapeHtml(value);
  });
}

export function settingsHtmlPlugin(settings: DeploymentSettings): Plugin {
  return {
    name: 'pindral-settings-html',
    transformIndexHtml: {
      order: 'pre',
      handler(html, ctx) {
        return fillSettings(html, settings, ctx.filename);
      },
    },
  };
}

// Problems with a built app page that would break the host: it inserts its bridge tag after the
// literal "<head>", and hashes the first attribute-less script, which must be the one written in
// the source page and must not have been rewritten by the build.
export function appPageProblems(sourceHtml: string, builtHtml: string): string[] {
  const problems: string[] = [];
  if (!builtHtml.includes('<head>')) problems.push('the built page has no literal "<head>"');
  const expected = firstPlainScript(sourceHtml);
  const actual = firstPlainScript(builtHtml);
  if (expected === undefined) problems.push('the source page has no inline script');
  else if (actual !== expected) problems.push('the inline script changed during the build');
  const plain = builtHtml.match(/<script>/g)?.length ?? 0;
  if (plain !== 1) problems.push(`the built page has ${plain} attribute-less scripts, not 1`);
  return problems;
}

export function appPageGuardPlugin(sourceFile: string): Plugin {
  return {
    name: 'pindral-app-page-guard',
    apply: 'build',
    writeBundle(options) {
      const dir = options.dir ?? '';
      const built = readFileSync(join(dir, 'app.html'), 'utf8');
      const problems = appPageProblems(readFileSync(sourceFile, 'utf8'), built);
      if (problems.length > 0) {
        this.error(`app.html: ${problems.join('; ')}`);
      }
    },
  };
}
