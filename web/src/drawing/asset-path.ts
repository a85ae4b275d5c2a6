// Points the drawing editor at the fonts carried in the page's own tree ("/excalidraw/fonts/…").
// It must run before the editor's code is evaluated, which reads the path when it registers its
// font faces; mount.ts imports this module first for that reason. The path is a full URL: the
// editor resolves a path that starts with "/" against location.origin, which a custom scheme
// such as the desktop app's may report as "null".
declare global {
  interface Window {
    EXCALIDRAW_ASSET_PATH?: string | string[];
  }
}

export function localAssetPath(href: string): string {
  return new URL('/excalidraw/', href).href;
}

window.EXCALIDRAW_ASSET_PATH = localAssetPath(window.location.href);

export {};
